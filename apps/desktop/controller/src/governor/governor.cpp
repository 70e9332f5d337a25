/*
 * Decides on a thread of its own when the engine should run, from the chosen mode and from whether
 * a reader is using the source. The loop polls the reader after a ping, works out whether
 * processing is wanted, has the host start or stop the engine, publishes the result and sleeps
 * until woken or until the grace period ends. The Governor handle changes the shared state under
 * the mutex and wakes the loop. No engine action is taken before arm(); calls to the host and the
 * reader's poll run with the state mutex released.
 */
#include "controller/governor/governor.hpp"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>

#include "controller/governor/startup.hpp"
#include "vlmx/contract.hpp"
#include "vlmx/log.hpp"
#include "vlmx/thread_name.hpp"

namespace governor {

using processing::ProcessingInfo;
using processing::ProcessingMode;
using readers::ReaderPoll;
using Clock = std::chrono::steady_clock;

namespace {
constexpr std::string_view kLogSource = "governor";
constexpr auto kShutdownPollStep = std::chrono::milliseconds(5);
}  // namespace

// The governor thread's loop and the state it shares with the Governor
// handle and the reader's ping. Everything in St is guarded by `mutex`.
class GovernorLoop : public std::enable_shared_from_this<GovernorLoop> {
public:
    struct St {
        std::optional<std::string> shortcut_error;
        std::optional<std::string> problem;
        // The info last handed to the host; publish() skips an equal one, and the loop sleeps only
        // while this is current.
        std::optional<ProcessingInfo> last_published;
        std::chrono::nanoseconds grace = kGrace;
        // Set while a grace period runs in Automatic mode, and empty otherwise.
        std::optional<Clock::time_point> call_ended;
        // Starts as true, so a first Idle answer counts as a change and opens a grace period.
        bool reader_busy = true;
        bool on = true;
        ProcessingMode mode = ProcessingMode::Automatic;
        bool armed = false;
        bool shutdown = false;
        bool repoll = true;
        // Asks for one decide() pass even when the wanted state has not changed.
        bool dirty = false;
        // Whether the last decision was to have no processing. It records what was asked for, not
        // what the engine does.
        bool sleeping = true;
        ReaderPoll last_poll = ReaderPoll::Unknown;
        // The reason handed to the next start; decide() puts it back to Call after one use.
        StartReason start_reason = StartReason::Call;
    };

    GovernorLoop(std::shared_ptr<EngineHost> host, std::shared_ptr<readers::ReaderSource> reader,
                 std::shared_ptr<PrefsStore> prefs, std::chrono::nanoseconds grace)
        : host(std::move(host)), reader(std::move(reader)), prefs(std::move(prefs)) {
        st.grace = grace;
        st.mode = this->prefs->processing_mode();
        st.on = st.mode != ProcessingMode::Off;
    }

    // With the lock held.
    ProcessingInfo info_locked() const {
        ProcessingInfo info;
        info.mode = st.mode;
        info.last_on_mode = prefs->last_on_mode();
        info.quality = prefs->quality();
        info.reader_active = st.last_poll == ReaderPoll::Reading ? processing::ReaderActive::Yes
                             : st.last_poll == ReaderPoll::Idle  ? processing::ReaderActive::No
                                                                 : processing::ReaderActive::Unknown;
        info.ending = st.call_ended.has_value();
        // Unknown is reported as unavailable too, even if the source can detect in general.
        info.detection_unavailable = st.last_poll == ReaderPoll::Unknown || !reader->can_detect();
        info.shortcut = prefs->shortcut();
        info.shortcut_error = st.shortcut_error;
        info.problem = st.problem;
        return info;
    }

    // Whether processing is wanted now; ends the grace period once it ran out.
    // With the lock held.
    bool want_locked(Clock::time_point now) {
        if (!st.on) return false;
        // Outside Automatic mode, while the reader is busy, or with no call end noted, `on` alone
        // decides.
        if (st.mode != ProcessingMode::Automatic || st.reader_busy || !st.call_ended) return true;
        // With a grace of 10 s and a call that ended at 100 s, 109 s still wants processing; at
        // 110 s `on` turns false and stays so until a reader or a mode change sets it.
        const auto elapsed = now > *st.call_ended ? now - *st.call_ended : Clock::duration::zero();
        if (elapsed < st.grace) return true;
        st.on = false;
        st.call_ended.reset();
        return false;
    }

    // Delivers the current info unless it was the last one delivered. The
    // publishing lock keeps deliveries in the order their infos were taken,
    // so the host never ends up showing an older one.
    void publish() {
        // Taken before the state mutex and held through the host call. A host that called back
        // into publish() from there would lock itself out, while info() needs just the state mutex
        // and can be used.
        std::lock_guard order(publish_mutex);
        ProcessingInfo info;
        {
            std::lock_guard lock(mutex);
            info = info_locked();
            if (st.last_published && *st.last_published == info) return;
            // Noted before delivery, so a delivery that throws is not repeated until the info
            // changes.
            st.last_published = info;
        }
        try {
            host->publish(info);
        } catch (const std::exception& e) {
            vlmx::log::warn(kLogSource, "publishing the processing state failed: {}", e.what());
        }
    }

    void wake() { cv.notify_all(); }

    void run();

    const std::shared_ptr<EngineHost> host;
    const std::shared_ptr<readers::ReaderSource> reader;
    const std::shared_ptr<PrefsStore> prefs;
    std::mutex publish_mutex;
    mutable std::mutex mutex;
    std::condition_variable cv;
    St st;

private:
    void poll_pass(std::unique_lock<std::mutex>& lock);
    void decide(std::unique_lock<std::mutex>& lock, bool want);
};

// Enters and leaves with the lock held, but frees it in between, because poll() may block and the
// watch callback needs the mutex. State read before the call may have changed afterwards.
void GovernorLoop::poll_pass(std::unique_lock<std::mutex>& lock) {
    // Cleared before the poll, so a ping that arrives during it sets the flag again and brings
    // another pass.
    st.repoll = false;
    lock.unlock();
    ReaderPoll answer = ReaderPoll::Unknown;
    try {
        answer = reader->poll();
    } catch (const std::exception& e) {
        vlmx::log::warn(kLogSource, "the reader source failed: {}", e.what());
    }
    lock.lock();
    st.last_poll = answer;
    const auto now = Clock::now();
    // Unknown counts as busy, and so does a poll that threw: losing detection keeps processing on
    // rather than cutting off a call.
    const bool busy = answer != ReaderPoll::Idle;
    if (busy != st.reader_busy) {
        st.reader_busy = busy;
        if (st.mode == ProcessingMode::Automatic) {
            if (busy) {
                st.on = true;
                st.call_ended.reset();
                st.dirty = true;
            } else if (st.on) {
                // `on` stays true here; want_locked() turns it off once the grace period is over.
                st.call_ended = now;
            }
        }
    }
    // A busy answer asks for a decision even without a change, so an engine that stopped meanwhile
    // is started again if processing is wanted.
    if (busy) st.dirty = true;
    lock.unlock();
    publish();
    lock.lock();
}

void GovernorLoop::decide(std::unique_lock<std::mutex>& lock, bool want) {
    // The flags are taken and cleared under the lock before the host is called, so a mode change
    // made during that call sets `dirty` anew and gets its own pass.
    st.dirty = false;
    st.sleeping = !want;
    const StartReason reason = st.start_reason;
    st.start_reason = StartReason::Call;
    lock.unlock();
    std::optional<std::string> problem;
    try {
        const std::uint8_t state = host->engine_state();
        if (want) {
            // An engine already starting or running is left alone, so a repeated decision does not
            // restart it.
            if (state != kEngineStarting && state != kEngineRunning) {
                if (auto started = host->start(reason); !started) problem = started.error();
            }
        } else if (state != kEngineStopped) {
            if (auto stopped = host->stop(); !stopped) {
                // A failed stop is just logged. `problem` is kept for failed starts, and a pass
                // that wants no processing clears an earlier one.
                vlmx::log::debug(kLogSource, "stop while going to sleep: {}", stopped.error());
            }
        }
    } catch (const std::exception& e) {
        if (want) problem = e.what();
    }
    lock.lock();
    st.problem = std::move(problem);
    lock.unlock();
    publish();
    lock.lock();
}

void GovernorLoop::run() {
    // The loop owns the reader and the reader gets the callback, so a strong pointer here could
    // form a cycle that keeps both alive.
    std::weak_ptr<GovernorLoop> weak = weak_from_this();
    reader->watch(std::make_shared<const readers::WatchCallback>([weak] {
        if (auto loop = weak.lock()) {
            {
                std::lock_guard lock(loop->mutex);
                loop->st.repoll = true;
            }
            loop->wake();
        }
    }));
    std::unique_lock lock(mutex);
    while (!st.shutdown) {
        // Polling comes first, so the decision below rests on a fresh answer. Each step that
        // releases the lock ends in a new turn of the loop, which checks shutdown and the other
        // flags again.
        if (st.repoll) {
            poll_pass(lock);
            continue;
        }
        const bool want = want_locked(Clock::now());
        // The sleeping test is true when the last decision differs from what is wanted now:
        // sleeping with `want` true gives true != false, which calls for a start.
        if (st.armed && (st.sleeping != !want || st.dirty)) {
            decide(lock, want);
            continue;
        }
        const ProcessingInfo info = info_locked();
        // Sleep only once the host has the current info. The lock is held from this check into the
        // wait, so a change made under it cannot slip in between unseen.
        if (st.last_published && *st.last_published == info) {
            if (!st.call_ended) {
                cv.wait(lock);
            } else {
                // Wakes at the end of the grace period, when want_locked() turns false and the
                // next turn can stop the engine. Early wakeups do no harm, as the loop tests
                // everything again.
                cv.wait_until(lock, *st.call_ended + st.grace);
            }
            continue;
        }
        lock.unlock();
        publish();
        lock.lock();
    }
}

std::shared_ptr<Governor> Governor::build(std::shared_ptr<EngineHost> host,
                                          std::shared_ptr<readers::ReaderSource> reader,
                                          std::shared_ptr<PrefsStore> prefs, std::chrono::nanoseconds grace) {
    auto loop = std::make_shared<GovernorLoop>(std::move(host), std::move(reader), std::move(prefs), grace);
    auto governor = std::make_shared<Governor>(Private{}, loop);
    // Shared with the thread instead of reached through the Governor, since a detached thread may
    // outlive the handle.
    auto finished = governor->finished_;
    try {
        governor->thread_.emplace([loop, finished] {
            vlmx::set_current_thread_name("vlmx-governor");
            try {
                loop->run();
            } catch (const std::exception& e) {
                vlmx::log::error(kLogSource, "the governor thread ended: {}", e.what());
            } catch (...) {
                vlmx::log::error(kLogSource, "the governor thread ended");
            }
            // Set after run() has returned or thrown, so that shutdown() can tell a finished
            // thread from a stuck one.
            finished->store(true);
        });
    } catch (const std::system_error&) {
        VLMX_CHECK(false, "spawn the governor thread");
    }
    return governor;
}

Governor::Governor(Private, std::shared_ptr<GovernorLoop> loop)
    : loop_(std::move(loop)), finished_(std::make_shared<std::atomic<bool>>(false)) {}

Governor::~Governor() { shutdown(); }

// Lets the loop act on the engine from here on. Until then it polls and publishes but starts and
// stops nothing.
void Governor::arm(bool start_now) {
    {
        std::lock_guard lock(loop_->mutex);
        auto& st = loop_->st;
        st.armed = true;
        if (start_now) {
            st.start_reason = StartReason::Startup;
            st.dirty = true;
            // Marked as asleep and dirty, so the loop makes a decision at once and passes on
            // Startup as the reason if it starts the engine.
            st.sleeping = true;
        } else {
            // Takes the present wish as already met, so arming by itself asks for no start or
            // stop; a `dirty` left by an earlier busy poll still does.
            st.sleeping = !loop_->want_locked(Clock::now());
        }
    }
    loop_->wake();
}

std::expected<ProcessingInfo, std::string> Governor::set_mode(ProcessingMode mode) {
    // Stored first, so a failed save returns with the running state untouched.
    if (auto stored = loop_->prefs->set_processing_mode(mode); !stored)
        return std::unexpected(stored.error());
    {
        std::lock_guard lock(loop_->mutex);
        auto& st = loop_->st;
        st.mode = mode;
        st.call_ended.reset();
        // Automatic follows the last known reader state with no grace period: switching to it
        // while the reader is idle turns processing off at once.
        st.on = mode == ProcessingMode::Automatic ? st.reader_busy : mode == ProcessingMode::AlwaysOn;
        st.start_reason = StartReason::User;
        st.dirty = true;
        st.problem.reset();
    }
    loop_->wake();
    // Published from the calling thread too, so the new mode shows without waiting for a loop that
    // may be busy in a host call.
    loop_->publish();
    return info();
}

// Returns whether processing is on after the switch, which is the same as whether the mode was Off
// before.
std::expected<bool, std::string> Governor::toggle() {
    const bool was_off = mode() == ProcessingMode::Off;
    ProcessingMode target = ProcessingMode::Off;
    if (was_off) {
        target = loop_->prefs->last_on_mode();
        // A stored last mode of Off would make the toggle do nothing, so Automatic takes its
        // place.
        if (target == ProcessingMode::Off) target = ProcessingMode::Automatic;
    }
    if (auto changed = set_mode(target); !changed) return std::unexpected(changed.error());
    return was_off;
}

Outcome Governor::manual_off() {
    if (auto stored = loop_->prefs->set_processing_mode(ProcessingMode::Off); !stored) return stored;
    {
        std::lock_guard lock(loop_->mutex);
        auto& st = loop_->st;
        st.call_ended.reset();
        st.on = false;
        st.mode = ProcessingMode::Off;
        // Matches the mode Off, so this change alone makes the loop call no stop, unlike
        // set_mode(Off), which sets `dirty` and leads to one.
        st.sleeping = true;
        st.problem.reset();
    }
    loop_->publish();
    return {};
}

ProcessingMode Governor::mode() const {
    std::lock_guard lock(loop_->mutex);
    return loop_->st.mode;
}

ProcessingInfo Governor::info() const {
    std::lock_guard lock(loop_->mutex);
    return loop_->info_locked();
}

void Governor::set_shortcut_status(std::optional<std::string> error) {
    {
        std::lock_guard lock(loop_->mutex);
        loop_->st.shortcut_error = std::move(error);
    }
    loop_->publish();
}

void Governor::publish() { loop_->publish(); }

// Can be called again: the swap leaves thread_ empty, so a later call, such as the one from the
// destructor, finds no thread and returns.
void Governor::shutdown() {
    {
        std::lock_guard lock(loop_->mutex);
        loop_->st.shutdown = true;
    }
    loop_->wake();
    std::optional<std::thread> thread;
    {
        std::lock_guard lock(thread_mutex_);
        thread.swap(thread_);
    }
    if (!thread || !thread->joinable()) return;
    // The governor's own thread may drop the last handle; it cannot join itself.
    if (thread->get_id() == std::this_thread::get_id()) {
        thread->detach();
        return;
    }
    // std::thread has no join with a time limit, so the flag is polled instead; a thread held up
    // in a host or reader call must not block the caller for good.
    const auto deadline = Clock::now() + kShutdownLimit;
    while (!finished_->load() && Clock::now() < deadline) std::this_thread::sleep_for(kShutdownPollStep);
    if (finished_->load()) {
        thread->join();
    } else {
        vlmx::log::warn(kLogSource, "the governor thread did not end within 2 s; leaving it");
        // The thread holds its own shared pointer to the loop, so the state stays valid for it
        // after the handle is gone.
        thread->detach();
    }
}

void launch(Governor& governor, StartupSteps& steps, PrefsStore& prefs) {
    // A failure here is reported and the launch goes on.
    if (auto chosen = steps.ensure_default_output(); !chosen) {
        std::fputs(fmt::format("could not choose a default output: {}\n", chosen.error()).c_str(), stderr);
    }
    switch (governor.mode()) {
        case ProcessingMode::Automatic:
            prefs.set_note(std::nullopt);
            governor.arm(true);
            break;
        case ProcessingMode::AlwaysOn:
            // In AlwaysOn the start is left to this step; arm(false) afterwards records processing
            // as already wanted instead of asking for a Startup start.
            steps.run_auto_start();
            governor.arm(false);
            break;
        case ProcessingMode::Off:
            prefs.set_note(std::nullopt);
            governor.arm(false);
            break;
    }
}

}  // namespace governor
