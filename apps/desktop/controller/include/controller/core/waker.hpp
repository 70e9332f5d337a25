// A timed wait that another thread can end early (a poke). A poke that comes
// while nobody waits makes the next wait return at once.
#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace controller {

class Waker {
public:
    void wait_for(std::chrono::nanoseconds timeout) {
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, timeout, [&] { return poked_; });
        poked_ = false;
    }
    void poke() {
        {
            std::lock_guard lock(mutex_);
            poked_ = true;
        }
        wake_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool poked_ = false;
};

}  // namespace controller
