// The status record of the moment and the status thread: visibility, device
// re-reads, the warnings, the performance figures, live status events and
// the end of a session whose engine died.
#include <cmath>

#include <fmt/format.h>

#include "controller/core/controller.hpp"
#include "controller/devices/checks.hpp"
#include "controller/devices/output_issue.hpp"
#include "controller/room/roomctl.hpp"
#include "controller/status/monitor.hpp"
#include "controller/status/texts.hpp"
#include "vlmx/text.hpp"

namespace status {

std::string engine_failure_text(const std::string& failure) {
    if (vlmx::to_lower(failure).find("device loss") != std::string::npos) {
        return fmt::format(
            "An audio device was disconnected or stopped working ({}). Reconnect it and start again.",
            failure);
    }
    return fmt::format("Audio stopped: {}", failure);
}

}  // namespace status

namespace controller {

using namespace std::chrono_literals;

namespace {

std::chrono::seconds whole_seconds(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d);
}

// With echo cancellation switched off by the product, the engine's echo
// stage is there but can never run: the record must not call it available.
void apply_echo_switch(api::StatusEvent& event, bool echo_allowed) {
    if (!echo_allowed) event.echo.available = false;
}

// NaN loses to a number.
float hold(float held, float value) {
    if (std::isnan(value)) return held;
    if (std::isnan(held)) return value;
    return std::max(held, value);
}

}  // namespace

api::StatusEvent Controller::status_event() {
    api::EngineState state;
    std::optional<std::string> failure;
    bool muted = false;
    std::optional<api::RecordingState> recording;
    std::shared_ptr<EngineHandle> engine;
    std::vector<session::build::LeftOutLayer> left_out;
    std::vector<std::string> warnings;
    status::PerfFigures perf;
    {
        std::lock_guard lock(state_mutex_);
        state = inner_.state;
        failure = inner_.failure;
        muted = inner_.master_muted;
        recording = inner_.recording;
        if (inner_.session) {
            engine = inner_.session->engine;
            left_out = inner_.session->left_out;
            if (inner_.session->recording_stopped) warnings.push_back(*inner_.session->recording_stopped);
        }
        perf = inner_.perf;
    }
    if (state != api::EngineState::Running || !engine) {
        auto idle = status::idle_event(state, std::move(failure), muted, std::move(recording));
        idle.room = room_status();
        return idle;
    }
    const auto engine_status = engine->status();
    auto event = [&] {
        std::lock_guard level_lock(mic_level_mutex_);
        std::lock_guard problem_lock(call_app_mutex_);
        return status::map_running(engine_status, perf, muted, recording, mic_level_, call_app_,
                                   engine_status.input_peak, engine_status.output_peak);
    }();
    apply_echo_switch(event, config_.echo_cancellation);
    for (const auto& layer : left_out) event.warnings.push_back(left_out_warning(layer.index, layer.reason));
    event.warnings.insert(event.warnings.end(), warnings.begin(), warnings.end());
    return event;
}

void Controller::poke_monitor() { monitor_waker_->poke(); }

void Controller::run_monitor(std::weak_ptr<Controller> weak, std::shared_ptr<Waker> waker,
                             std::chrono::nanoseconds wait) {
    std::optional<status::Monitor> monitor;
    for (;;) {
        waker->wait_for(wait);
        const auto controller = weak.lock();
        if (!controller || controller->shutting_down()) return;
        if (!monitor) monitor.emplace(controller->clock_->now());
        wait = controller->monitor_pass(*monitor);
    }
}

void Controller::monitor_start_reread(status::Monitor& m) {
    const auto now = clock_->now();
    const auto due_time = readiness_->due();
    bool due = due_time && *due_time <= std::chrono::steady_clock::now();
    if (!due && m.visible && !readiness_->watched() && whole_seconds(now - m.last_reread) > 9s) due = true;
    if (!due || readiness_->status() != devwatch::AudioStatus::Ready) return;
    m.last_reread = now;
    readiness_->set_due(std::nullopt);
    if (!readiness_->begin_reread()) return;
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
    if (!started) readiness_->end_reread();
}

std::chrono::nanoseconds Controller::monitor_pass(status::Monitor& m) {
    const auto wait_after = [&] { return m.visible ? timings_.monitor_visible : timings_.monitor_hidden; };
    auto& t = m.track;

    const auto asked = clock_->now();
    if (!m.visible || asked - m.last_question >= 250ms) {
        m.last_question = asked;
        const bool visible = sink_->ui_visible();
        if (visible != m.visible) {
            m.visible = visible;
            t.visibility_changed = true;
        }
    }
    monitor_start_reread(m);

    std::shared_ptr<EngineHandle> engine;
    std::uint64_t generation = 0;
    bool muted = false;
    std::optional<api::RecordingState> recording;
    {
        std::unique_lock lock(state_mutex_);
        if (inner_.state != api::EngineState::Running || !inner_.session) {
            if (m.followed != 0) m.reset_session();
            lock.unlock();
            set_mic_warning(api::MicLevel::None, false);
            set_call_app_problem(api::CallAppProblem::None, false);
            return wait_after();
        }
        engine = inner_.session->engine;
        generation = inner_.generation;
        muted = inner_.master_muted;
        recording = inner_.recording;
    }
    if (generation != m.followed) {
        m.reset_session();
        m.followed = generation;
    }

    const auto st = engine->status();
    if (const auto failure = st.failure()) {
        // Let go first: the session's end stops the engine only once it
        // holds the last reference.
        engine.reset();
        monitor_engine_failed(m, *failure);
        return wait_after();
    }
    if (recording) {
        if (auto failed = engine->recording_failure()) end_failed_recording(*failed);
    }

    if (!t.host_remembered && st.room && st.room->role == 2 &&
        st.room->state == audio_engine::room::RoomLinkState::Active) {
        t.host_remembered = true;
        if (st.room->host_address) remember_room_host(*st.room->host_address);
    }
    if (st.recovery.has_value() != t.recovering) {
        t.recovering = st.recovery.has_value();
        refresh_tray();
    }
    t.peak_in = hold(t.peak_in, st.input_peak);
    t.peak_out = hold(t.peak_out, st.output_peak);

    const auto now = clock_->now();
    if (!t.origin) t.origin = now;
    const auto since_origin = std::chrono::duration_cast<std::chrono::nanoseconds>(now - *t.origin);

    api::MicLevel level = api::MicLevel::None;
    bool notify_level = false;
    if (muted) {
        t.mic.reset(t.mic.hop_seconds());
    } else {
        const double hop = static_cast<double>(std::max<std::uint64_t>(st.hop, 1)) / 48000.0;
        if (std::abs(hop - t.mic.hop_seconds()) > 1e-9) t.mic.reset(hop);
        level = t.mic.update(since_origin, {.speech_hops = st.speech_hops,
                                            .hot_hops = st.hot_input_hops,
                                            .hot_episodes = st.clip_events,
                                            .speech_level_db = st.speech_level_db});
        notify_level = level != api::MicLevel::None && !t.mic_notified;
    }
    if (set_mic_warning(level, notify_level) && notify_level) t.mic_notified = true;

    bool reader_active = false;
    {
        std::lock_guard lock(processing_mutex_);
        reader_active = processing_info_ && processing_info_->reader_active == processing::ReaderActive::Yes;
    }
    std::optional<std::string> output;
    {
        std::lock_guard lock(state_mutex_);
        if (inner_.applied) output = inner_.applied->output_device;
    }
    bool output_is_own = false;
    bool own_present = false;
    if (output && devices::is_own_output(*output, *output)) {
        output_is_own = true;
        own_present = true;
    } else if (reader_active) {
        if (!t.own_present || whole_seconds(now - t.own_present_at) > 4s) {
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
    if (problem == api::CallAppProblem::None) {
        set_call_app_problem(problem, false);
    } else {
        const bool notify = !t.call_notified;
        if (set_call_app_problem(problem, notify) && notify) t.call_notified = true;
    }

    const auto perf_every = m.visible ? 1s : 10s;
    if (!t.last_perf || whole_seconds(now - *t.last_perf) >= perf_every) {
        const auto snapshot = engine->metrics();
        const auto usage = engine->usage();
        status::PerfFigures perf;
        perf.has_memory = usage.memory_ok;
        perf.memory_mb = status::round_to(static_cast<double>(usage.resident_bytes) / 1048576.0, 10);
        perf.frame_p50_ms = status::round_to(static_cast<double>(snapshot.p50_us) / 10.0, 1) / 100.0;
        perf.frame_p99_ms = status::round_to(static_cast<double>(snapshot.p99_us) / 10.0, 1) / 100.0;
        perf.real_time_factor = status::round_to(snapshot.load, 1000);
        perf.cpu_percent = status::round_to(usage.cpu_percent, 10);
        t.last_perf = now;
        std::lock_guard lock(state_mutex_);
        inner_.perf = perf;
    }

    const auto live_every = m.visible ? Clock::duration(64ms) : Clock::duration(4s);
    if (t.visibility_changed || !t.last_live || now - *t.last_live >= live_every) {
        t.visibility_changed = false;
        t.last_live = now;
        status::PerfFigures perf;
        {
            std::lock_guard lock(state_mutex_);
            perf = inner_.perf;
        }
        auto record = status::map_running(st, perf, muted, recording, level, problem, t.peak_in, t.peak_out);
        apply_echo_switch(record, config_.echo_cancellation);
        t.peak_in = 0.0f;
        t.peak_out = 0.0f;
        auto line = record.room ? roomctl::room_line(*record.room) : std::nullopt;
        sink_->live_status(record);
        if (line != t.last_room_line) {
            t.last_room_line = std::move(line);
            refresh_tray();
        }
    }
    return wait_after();
}

void Controller::remember_room_host(const std::string& address) {
    const auto parsed = session::room_settings::parse_socket_address(address);
    if (!parsed || !session::room_settings::is_lan_address(parsed->ip)) return;
    const auto text = parsed->to_string();
    session::settings::Settings copy;
    {
        std::lock_guard lock(state_mutex_);
        if (inner_.settings.room.last_host_address == text) return;
        inner_.settings.room.last_host_address = text;
        if (inner_.applied) inner_.applied->room.last_host_address = text;
        if (inner_.pending) inner_.pending->room.last_host_address = text;
        copy = inner_.settings;
    }
    saver_->mark(copy);
    sink_->app_state(app_state());
}

void Controller::monitor_engine_failed(status::Monitor& m, const std::string& failure) {
    const std::string message = status::engine_failure_text(failure);
    std::lock_guard life(lifecycle_mutex_);
    std::optional<Session> session;
    {
        std::lock_guard lock(state_mutex_);
        if (inner_.generation != m.followed || inner_.state != api::EngineState::Running) {
            // A stop or a newer start came first: it has said all there is to say.
            m.reset_session();
            return;
        }
        inner_.state = api::EngineState::Failed;
        inner_.failure = message;
        inner_.applied.reset();
        inner_.pending.reset();
        inner_.recording.reset();
        inner_.settings.room.role = session::room_settings::RoomRoleSetting::None;
        inner_.room.reset();
        session = std::exchange(inner_.session, std::nullopt);
    }
    auto summary =
        session ? finish_session(std::move(*session), message) : api::SessionSummary::empty(message);
    {
        std::lock_guard lock(state_mutex_);
        inner_.last_summary = summary;
        inner_.summary_pending = true;
    }
    sink_->status(status_event());
    sink_->app_state(app_state());
    sink_->stopped(summary);
    refresh_tray();
    m.reset_session();
}

}  // namespace controller
