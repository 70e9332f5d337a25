/*
 * Runs a body on its own thread and holds the caller until the body reports success or failure,
 * ends, or the time limit passes. Only a reported success yields a Worker. Stopping is
 * cooperative: the shared flag is raised and the body has to watch it. stop() then waits for the
 * thread, while destruction and move assignment let it go.
 */
#include "setup_audio/setupaudio_worker.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <system_error>

#include "vlmx/thread_name.hpp"

namespace setupaudio {

namespace {

// Shared by pointer, because a detached thread can still report after start_worker has returned.
struct Channel {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::expected<void, std::string>> report;
    bool ended = false;
};

void raise(const StopFlag& flag) {
    if (flag) flag->store(true, std::memory_order_release);
}

}  // namespace

Worker& Worker::operator=(Worker&& other) noexcept {
    if (this != &other) {
        raise(stop_);
        if (thread_.joinable()) thread_.detach();
        stop_ = std::move(other.stop_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

Worker::~Worker() {
    raise(stop_);
    if (thread_.joinable()) thread_.detach();
}

void Worker::stop() {
    raise(stop_);
    // A thread can't join itself, so a stop from inside the body only raises the flag.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::expected<Worker, std::string> start_worker(std::string_view name, WorkerBody body,
                                                std::string_view late_text, std::chrono::milliseconds limit) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto channel = std::make_shared<Channel>();
    Report report = [channel](std::expected<void, std::string> outcome) {
        {
            std::lock_guard lock(channel->mutex);
            // The first report wins; later ones are dropped.
            if (channel->report) return;
            channel->report = std::move(outcome);
        }
        channel->changed.notify_all();
    };
    std::thread thread;
    try {
        thread = std::thread([name = std::string(name), body = std::move(body), flag, report, channel] {
            vlmx::set_current_thread_name(name);
            try {
                body(flag, report);
            } catch (...) {
                // A fault of the body ends only this worker.
            }
            {
                std::lock_guard lock(channel->mutex);
                channel->ended = true;
            }
            channel->changed.notify_all();
        });
    } catch (const std::system_error& error) {
        return std::unexpected(fmt::format("Could not start the audio thread: {}", error.what()));
    }

    std::unique_lock lock(channel->mutex);
    // A body that returns or throws without reporting ends the wait early and is answered with
    // late_text.
    channel->changed.wait_for(lock, limit, [&] { return channel->report.has_value() || channel->ended; });
    if (channel->report && *channel->report) return Worker(std::move(flag), std::move(thread));
    if (channel->report) {
        std::string text = std::move(channel->report->error());
        // The lock must go before the join: the thread needs this mutex to mark its end.
        lock.unlock();
        raise(flag);
        thread.join();
        return std::unexpected(std::move(text));
    }
    lock.unlock();
    raise(flag);
    thread.detach();
    return std::unexpected(std::string(late_text));
}

}  // namespace setupaudio
