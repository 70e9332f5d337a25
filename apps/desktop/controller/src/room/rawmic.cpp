/*
 * Keeps a shared flag true while a source reports the raw microphone as busy. A RawMicPoller asks
 * the source from its own thread at a fixed interval. The source is either a fixed simulated
 * answer or a system query reduced by system_raw_mic_answer.
 */
#include "controller/room/rawmic.hpp"

#include <pthread.h>

#include <cstdlib>
#include <string_view>
#include <system_error>

#include "virtual_mic/rawmic.hpp"

namespace roomctl {

RawMicSource simulated_raw_mic_source(bool busy) {
    return [busy](bool) { return busy ? RawMicAnswer::Busy : RawMicAnswer::Free; };
}

// With own_builtin set, a running device may be this program's own use, so the answer is Unknown
// instead of Busy.
RawMicAnswer system_raw_mic_answer(std::optional<bool> running_somewhere, bool own_builtin) {
    if (!running_somewhere) return RawMicAnswer::Unknown;
    if (!*running_somewhere) return RawMicAnswer::Free;
    return own_builtin ? RawMicAnswer::Unknown : RawMicAnswer::Busy;
}

RawMicSource system_raw_mic_source() {
    return [](bool own_builtin) {
        using virtual_mic::rawmic::RawMicCheck;
        std::optional<bool> running;
        switch (virtual_mic::rawmic::platform::builtin_running_somewhere()) {
            case RawMicCheck::Running:
                running = true;
                break;
            case RawMicCheck::NotRunning:
                running = false;
                break;
            case RawMicCheck::Unknown:
                break;
        }
        return system_raw_mic_answer(running, own_builtin);
    };
}

RawMicPoller RawMicPoller::start(std::shared_ptr<std::atomic<bool>> busy, RawMicSource source,
                                 bool own_builtin, std::chrono::milliseconds interval) {
    RawMicPoller poller;
    // The thread holds its own reference to the stop flag, so moving the poller does not disturb
    // it.
    poller.stop_ = std::make_shared<std::atomic<bool>>(false);
    try {
        poller.thread_ =
            std::thread([stop = poller.stop_, busy, source = std::move(source), own_builtin, interval] {
                constexpr auto kStep = std::chrono::milliseconds(50);
                while (!stop->load()) {
                    // Unknown counts as not busy.
                    busy->store(source(own_builtin) == RawMicAnswer::Busy);
                    // Sleeps in short steps so that a stop is noticed within about 50 ms; an
                    // interval of 120 ms becomes 50, 50 and 20.
                    for (auto waited = std::chrono::milliseconds(0); waited < interval && !stop->load();
                         waited += kStep)
                        std::this_thread::sleep_for(std::min(kStep, interval - waited));
                }
                busy->store(false);
            });
        pthread_setname_np(poller.thread_.native_handle(), "vlmx-rawmic");
    } catch (const std::system_error&) {
        // Without a thread the flag simply stays as it is.
    }
    return poller;
}

// Can be called again, since a joined or moved-from thread is not joinable.
void RawMicPoller::stop() {
    if (stop_) stop_->store(true);
    if (thread_.joinable()) thread_.join();
}

RawMicPoller& RawMicPoller::operator=(RawMicPoller&& other) noexcept {
    if (this != &other) {
        // Assigning over a joinable std::thread would end the process, so the old one is joined
        // first.
        stop();
        stop_ = std::move(other.stop_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

RawMicPoller::~RawMicPoller() { stop(); }

}  // namespace roomctl
