// The pool of blocking worker threads that runs the commands' work. Jobs
// legitimately block for seconds (device listings, dialogs, child programs),
// so the pool grows instead of queueing: a job goes to an idle worker, else to
// a new worker up to the maximum, and only then waits in line. Workers above
// the core count retire after idling for the idle limit.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace commands {

struct PoolLimits {
    std::size_t core = 2;
    std::size_t max = 64;
    std::chrono::milliseconds idle_retire = std::chrono::seconds(10);
};

class BlockingPool {
public:
    explicit BlockingPool(PoolLimits limits = {});
    // Lets the workers finish the queued jobs and waits for them at most 2 s.
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Any thread. A job must catch its own faults; one that throws anyway is
    // contained by the worker. False when the pool is shutting down.
    bool submit(std::function<void()> job);

    // Workers alive now (busy or idle).
    std::size_t threads() const;

private:
    struct Shared;
    static void run_worker(std::shared_ptr<Shared> shared);

    PoolLimits limits_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace commands
