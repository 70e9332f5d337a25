#include "commands/pool.hpp"

#include <thread>
#include <vector>

#include "vlmx/thread_name.hpp"

namespace commands {

namespace {
constexpr std::chrono::seconds kStopWait{2};
}

struct BlockingPool::Shared {
    PoolLimits limits;
    mutable std::mutex mutex;
    std::condition_variable work_ready;
    std::condition_variable all_gone;
    std::deque<std::function<void()>> queue;
    std::size_t alive = 0;
    std::size_t idle = 0;
    bool stopping = false;
};

BlockingPool::BlockingPool(PoolLimits limits) : limits_(limits), shared_(std::make_shared<Shared>()) {
    if (limits_.max == 0) limits_.max = 1;
    if (limits_.core > limits_.max) limits_.core = limits_.max;
    shared_->limits = limits_;
}

BlockingPool::~BlockingPool() {
    std::unique_lock lock(shared_->mutex);
    shared_->stopping = true;
    shared_->work_ready.notify_all();
    // A job stuck in a dialog or a hung call must not hold up the exit: such
    // a worker finishes on its own, holding only the shared part.
    shared_->all_gone.wait_for(lock, kStopWait, [&] { return shared_->alive == 0; });
}

bool BlockingPool::submit(std::function<void()> job) {
    std::unique_lock lock(shared_->mutex);
    if (shared_->stopping) return false;
    shared_->queue.push_back(std::move(job));
    // Every queued job beyond the idle workers wants a thread of its own.
    if (shared_->queue.size() > shared_->idle && shared_->alive < limits_.max) {
        try {
            std::thread(run_worker, shared_).detach();
            ++shared_->alive;
        } catch (const std::system_error&) {
            // The queued job waits for a worker that is already there.
        }
    }
    if (shared_->alive == 0) {
        shared_->queue.pop_back();
        return false;
    }
    shared_->work_ready.notify_one();
    return true;
}

std::size_t BlockingPool::threads() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->alive;
}

void BlockingPool::run_worker(std::shared_ptr<Shared> shared) {
    vlmx::set_current_thread_name("vlmx-blocking");
    std::unique_lock lock(shared->mutex);
    for (;;) {
        if (shared->queue.empty()) {
            if (shared->stopping) break;
            ++shared->idle;
            const bool woken = shared->work_ready.wait_for(
                lock, shared->limits.idle_retire, [&] { return !shared->queue.empty() || shared->stopping; });
            --shared->idle;
            if (!woken && shared->alive > shared->limits.core) break;
            continue;
        }
        auto job = std::move(shared->queue.front());
        shared->queue.pop_front();
        lock.unlock();
        try {
            job();
        } catch (...) {
        }
        job = nullptr;
        lock.lock();
    }
    --shared->alive;
    if (shared->alive == 0) shared->all_gone.notify_all();
}

}  // namespace commands
