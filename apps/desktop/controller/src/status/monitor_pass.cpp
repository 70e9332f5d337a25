// The status thread: one pass after each wait, its jobs each at their own
// cadence, faster while a window shows.
#include <cmath>

#include "audio_core/pipeline.hpp"
#include "controller/core/controller.hpp"
#include "controller/devices/checks.hpp"
#include "controller/devices/output_issue.hpp"
#include "controller/room/roomctl.hpp"
#include "controller/status/monitor.hpp"

namespace controller {

using namespace std::chrono_literals;

namespace {

// Asking the shell whether a window shows goes to its main thread; while one
// shows, the answer is kept this long. While none shows, every pass asks.
constexpr auto kVisibilityQuestionEvery = 250ms;
// Without a listener for device changes, a visible window's lists are
// re-read after this many whole seconds.
constexpr auto kUnwatchedRereadAfter = 9s;
// While an application reads the virtual microphone, whether our own output
// device is listed is looked up again after this many whole seconds.
constexpr auto kOwnOutputRecheckAfter = 4s;
// The performance figures, taken from the engine's metrics and the
// process's usage.
constexpr auto kPerfEveryVisible = 1s;
constexpr auto kPerfEveryHidden = 10s;
// The live status event; a change of visibility sends one at once.
constexpr Clock::duration kLiveEveryVisible = 64ms;
constexpr Clock::duration kLiveEveryHidden = 4s;

// Cuts off the fraction, so a test for more than 9 whole seconds first holds at 10 s: 9.9 s counts
// as 9.
std::chrono::seconds whole_seconds(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d);
}

// NaN loses to a number.
float hold(float held, float value) {
    if (std::isnan(value)) return held;
    if (std::isnan(held)) return value;
    return std::max(held, value);
}

}  // namespace

// The thread keeps just a weak reference while it waits, so it does not hold the controller alive;
// the strong one lasts for a single pass. The waker is shared separately because the wait runs
// without the controller. The loop ends once the controller is gone or shutting down.
void Controller::run_monitor(std::weak_ptr<Controller> weak, std::shared_ptr<Waker> waker,
                             std::chrono::nanoseconds wait) {
    std::optional<status::Monitor> monitor;
    for (;;) {
        waker->wait_for(wait);
        const auto controller = weak.lock();
        if (!controller || controller->shutting_down()) return;
        // Made after the first wait because its start time comes from the controller's own clock,
        // which needs a locked controller.
        if (!monitor) monitor.emplace(controller->clock_->now());
        wait = controller->monitor_pass(*monitor);
    }
}

// Runs one round of jobs and returns the wait before the next. Visibility goes first, since the
// cadences below and the returned wait depend on it; the lambda reads m.visible when it is called
// and so sees this pass's answer.
std::chrono::nanoseconds Controller::monitor_pass(status::Monitor& m) {
    const auto wait_after = [&] { return m.visible ? timings_.monitor_visible : timings_.monitor_hidden; };

    monitor_visibility(m);
    monitor_start_reread(m);

    // Every pass: the session followed, its failure, its take and the warnings.
    auto followed = monitor_follow_session(m);
    // Without a running session the pass ends here, with visibility and the device lists already
    // handled.
    if (!followed) return wait_after();
    // One snapshot serves the jobs that follow, so the warnings and the live event of a pass
    // describe the same moment.
    const auto st = followed->engine->status();
    if (const auto failure = st.failure()) {
        // Let go first: the session's end stops the engine only once it
        // holds the last reference.
        followed->engine.reset();
        monitor_engine_failed(m, *failure);
        return wait_after();
    }
    if (followed->recording) {
        if (auto failed = followed->engine->recording_failure()) end_failed_recording(*failed);
    }
    monitor_session_signals(m.track, st);

    const auto now = clock_->now();
    auto& t = m.track;
    // Set on the first pass that reaches this point in a session, so elapsed time starts at 0
    // there, and the microphone and call trackers share one timeline.
    if (!t.origin) t.origin = now;
    const auto since_origin = std::chrono::duration_cast<std::chrono::nanoseconds>(now - *t.origin);
    const auto level = monitor_mic_level(t, st, followed->muted, since_origin);
    const auto problem = monitor_call_app(t, st, followed->muted, now, since_origin);

    // Goes before monitor_live, which reads the figures back from the shared state; in the other
    // order an event would carry the older ones.
    monitor_perf(m, *followed->engine, now);
    monitor_live(m, st, *followed, {.level = level, .problem = problem}, now);
    return wait_after();
}

void Controller::monitor_visibility(status::Monitor& m) {
    const auto asked = clock_->now();
    // The stored answer is reused only while a window shows, so hiding may be noticed up to about
    // 250 ms late, while showing is noticed on the next pass.
    if (m.visible && asked - m.last_question < kVisibilityQuestionEvery) return;
    m.last_question = asked;
    const bool visible = sink_->ui_visible();
    if (visible != m.visible) {
        m.visible = visible;
        m.track.visibility_changed = true;
    }
}

// Starts a background re-read of the device lists for one of two reasons: a due time on the
// readiness record has passed, or a window shows, nothing watches for changes and the last re-read
// is 10 seconds old.
void Controller::monitor_start_reread(status::Monitor& m) {
    const auto now = clock_->now();
    const auto due_time = readiness_->due();
    // Due times are measured on the steady clock, while now and last_reread come from clock_; the
    // two must not be mixed in one comparison.
    bool due = due_time && *due_time <= std::chrono::steady_clock::now();
    if (!due && m.visible && !readiness_->watched() &&
        whole_seconds(now - m.last_reread) > kUnwatchedRereadAfter)
        due = true;
    // A due time is left in place while audio is not ready, so the request is taken up by a later
    // pass.
    if (!due || readiness_->status() != devwatch::AudioStatus::Ready) return;
    m.last_reread = now;
    // Cleared before the thread starts, so a due time set while the lists are being read survives
    // for a later pass.
    readiness_->set_due(std::nullopt);
    if (!readiness_->begin_reread()) return;
    // The callbacks hold a weak reference, so a slow re-read does not keep the controller alive
    // and its late results are dropped once the controller is gone.
    std::weak_ptr<Controller> weak = weak_from_this();
    devwatch::Reread pass{
        .source = config_.devices,
        .readiness = readiness_,
        .devices_changed =
            [weak] {
                if (const auto c = weak.lock()) c->sink_->devices_changed();
            },
        .recheck_output =
            [weak](const devices::Devices& listed) {
                if (const auto c = weak.lock()) c->recheck_output_issue(listed);
            },
    };
    auto started =
        start_thread_("vlmx-devices", [pass = std::move(pass)]() mutable { devwatch::reread(pass); });
    // With no thread, nothing else would close the re-read that begin_reread opened.
    if (!started) readiness_->end_reread();
}

// Copies the engine handle, generation, mute and recording under one lock, so the pass works on
// values that belong together even if the session changes meanwhile. Returns nothing when no
// session runs.
std::optional<Controller::MonitoredSession> Controller::monitor_follow_session(status::Monitor& m) {
    MonitoredSession followed;
    std::uint64_t generation = 0;
    {
        std::unique_lock lock(state_mutex_);
        if (state_.state != api::EngineState::Running || !state_.session) {
            if (m.followed != 0) m.reset_session();
            // Released by hand so that the two setters below do not run with state_mutex_ held.
            lock.unlock();
            set_mic_warning(api::MicLevel::None, false);
            set_call_app_problem(api::CallAppProblem::None, false);
            return std::nullopt;
        }
        followed.engine = state_.session->engine;
        generation = state_.generation;
        followed.muted = state_.master_muted;
        followed.recording = state_.recording;
    }
    // The generation tells sessions apart, so a stop and a new start between two passes still
    // gives the new session a fresh track, with its notices and peaks starting over.
    if (generation != m.followed) {
        m.reset_session();
        m.followed = generation;
    }
    return followed;
}

void Controller::monitor_session_signals(status::SessionTrack& t,
                                         const audio_engine::status::EngineStatus& st) {
    if (!t.host_remembered && st.room && status::map_room_role(st.room->role) == api::RoomRole::Member &&
        st.room->state == audio_engine::room::RoomLinkState::Active) {
        // Latched before the address is checked, so this is done at most once per session track,
        // and a missing address is not tried again.
        t.host_remembered = true;
        if (st.room->host_address) remember_room_host(*st.room->host_address);
    }
    // The tray is refreshed only when recovery begins or ends, not on each pass while it lasts.
    if (st.recovery.has_value() != t.recovering) {
        t.recovering = st.recovery.has_value();
        refresh_tray();
    }
    // Holds the loudest peak between live events, which are sent less often than passes may run:
    // readings of 0.2, 0.7 and 0.1 yield 0.7. monitor_live sets both back to 0 after using them.
    t.peak_in = hold(t.peak_in, st.input_peak);
    t.peak_out = hold(t.peak_out, st.output_peak);
}

api::MicLevel Controller::monitor_mic_level(status::SessionTrack& t,
                                            const audio_engine::status::EngineStatus& st, bool muted,
                                            std::chrono::nanoseconds since_origin) {
    api::MicLevel level = api::MicLevel::None;
    bool notify = false;
    if (muted) {
        // While muted the tracker is restarted on each pass with its hop length kept, so evidence
        // from before the mute does not raise a warning afterwards.
        t.mic.reset(t.mic.hop_seconds());
    } else {
        // A hop in samples over the sample rate gives its length in seconds; the lower bound of 1
        // keeps that length above zero when the engine reports 0.
        const double hop = static_cast<double>(std::max<std::uint64_t>(st.hop, 1)) /
                           static_cast<double>(audio_core::pipeline::Pipeline::kSampleRate);
        // Counts gathered under another hop length stand for a different time span, so the tracker
        // restarts when the length changes. The tolerance avoids an exact comparison of doubles.
        if (std::abs(hop - t.mic.hop_seconds()) > 1e-9) t.mic.reset(hop);
        level = t.mic.update(since_origin, {.speech_hops = st.speech_hops,
                                            .hot_hops = st.hot_input_hops,
                                            .hot_episodes = st.clip_events,
                                            .speech_level_db = st.speech_level_db});
        notify = level != api::MicLevel::None && !t.mic_notified;
    }
    // The latch is set only when the warning was accepted with a notice, which limits the notice
    // to one per session track while the level itself goes on being updated.
    if (set_mic_warning(level, notify) && notify) t.mic_notified = true;
    return level;
}

// Gathers what the call tracker needs from two places, each under its own mutex and in its own
// scope, so this function does not hold both locks at once.
api::CallAppProblem Controller::monitor_call_app(status::SessionTrack& t,
                                                 const audio_engine::status::EngineStatus& st, bool muted,
                                                 Clock::time_point now,
                                                 std::chrono::nanoseconds since_origin) {
    bool reader_active = false;
    {
        std::lock_guard lock(processing_mutex_);
        reader_active = processing_info_ && processing_info_->reader_active == processing::ReaderActive::Yes;
    }
    std::optional<std::string> output;
    {
        std::lock_guard lock(state_mutex_);
        if (state_.applied) output = state_.applied->output_device;
    }
    bool output_is_own = false;
    bool own_present = false;
    // When the engine plays into our own device, its presence follows from that and no lookup is
    // needed.
    if (output && devices::is_own_output(*output, *output)) {
        output_is_own = true;
        own_present = true;
    } else if (reader_active) {
        // An empty own_present means no lookup has been made yet in this session. Later ones wait
        // until more than 4 whole seconds have passed, so 5 s, and a missing device cache counts
        // as not present.
        if (!t.own_present || whole_seconds(now - t.own_present_at) > kOwnOutputRecheckAfter) {
            const auto cache = readiness_->cache();
            t.own_present = cache && startup::own_output(*cache).has_value();
            t.own_present_at = now;
        }
        own_present = *t.own_present;
    }
    const auto problem = t.call.update(since_origin, {.speech_hops = st.speech_hops,
                                                      .audible_hops = st.output_hops,
                                                      .reader_active = reader_active,
                                                      .master_muted = muted,
                                                      .engine_running = true,
                                                      .own_device_present = own_present,
                                                      .output_is_own = output_is_own});
    // Clearing needs no notice. A real problem asks for one until it has been given, then later
    // problems in the same session change the state silently.
    if (problem == api::CallAppProblem::None) {
        set_call_app_problem(problem, false);
    } else {
        const bool notify = !t.call_notified;
        if (set_call_app_problem(problem, notify) && notify) t.call_notified = true;
    }
    return problem;
}

void Controller::monitor_perf(status::Monitor& m, EngineHandle& engine, Clock::time_point now) {
    auto& t = m.track;
    const auto every = m.visible ? kPerfEveryVisible : kPerfEveryHidden;
    // An empty last_perf lets the first pass of a session through, so figures do not have to wait
    // a full interval.
    if (t.last_perf && whole_seconds(now - *t.last_perf) < every) return;
    const auto snapshot = engine.metrics();
    const auto usage = engine.usage();
    status::PerfFigures perf;
    perf.has_memory = usage.memory_ok;
    perf.memory_mb = status::round_to(static_cast<double>(usage.resident_bytes) / 1048576.0, 10);
    // Dividing microseconds by 10 gives hundredths of a millisecond, which are rounded to whole
    // ones: 12346 becomes 1234.6, then 1235, then 12.35 ms.
    perf.frame_p50_ms = status::round_to(static_cast<double>(snapshot.p50_us) / 10.0, 1) / 100.0;
    perf.frame_p99_ms = status::round_to(static_cast<double>(snapshot.p99_us) / 10.0, 1) / 100.0;
    perf.real_time_factor = status::round_to(snapshot.load, 1000);
    perf.cpu_percent = status::round_to(usage.cpu_percent, 10);
    t.last_perf = now;
    // Taken only for the copy, after the engine has been asked for its figures, so other users of
    // the state do not wait on those calls.
    std::lock_guard lock(state_mutex_);
    state_.perf = perf;
}

void Controller::monitor_live(status::Monitor& m, const audio_engine::status::EngineStatus& st,
                              const MonitoredSession& followed, MonitoredWarnings warnings,
                              Clock::time_point now) {
    auto& t = m.track;
    const auto every = m.visible ? kLiveEveryVisible : kLiveEveryHidden;
    // A change of visibility bypasses the interval. The flag is cleared only once an event is
    // about to go out, so it cannot be lost to a skipped pass.
    if (!t.visibility_changed && t.last_live && now - *t.last_live < every) return;
    t.visibility_changed = false;
    t.last_live = now;
    status::PerfFigures perf;
    {
        std::lock_guard lock(state_mutex_);
        perf = state_.perf;
    }
    auto record = status::map_running(st, perf, followed.muted, followed.recording, warnings.level,
                                      warnings.problem, t.peak_in, t.peak_out);
    // Has to follow the mapping, which sets echo availability from the engine alone.
    status::apply_echo_switch(record, config_.echo_cancellation);
    // The event now holds these peaks, so the next one starts afresh and reports just what came
    // after it.
    t.peak_in = 0.0f;
    t.peak_out = 0.0f;
    auto line = record.room ? roomctl::room_line(*record.room) : std::nullopt;
    sink_->live_status(record);
    // Live events may go out many times a second, so the tray is refreshed only when the room's
    // line differs from the last one.
    if (line != t.last_room_line) {
        t.last_room_line = std::move(line);
        refresh_tray();
    }
}

}  // namespace controller
