// The status record of the moment, and the end of a session whose engine
// died while the status thread followed it.
#include <fmt/format.h>

#include "controller/core/controller.hpp"
#include "controller/status/monitor.hpp"
#include "controller/status/texts.hpp"
#include "vlmx/text.hpp"

namespace status {

// The search ignores case, so "Device Loss" matches too. The engine's own words stay in the
// message in both cases.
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

// Copies what it needs under state_mutex_ and asks the engine and the room only after releasing
// it. The figures can therefore come from slightly different moments.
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
        state = state_.state;
        failure = state_.failure;
        muted = state_.master_muted;
        recording = state_.recording;
        if (state_.session) {
            // The shared pointer keeps the engine alive if another thread takes the session away
            // before its status is read.
            engine = state_.session->engine;
            left_out = state_.session->left_out;
            if (state_.session->recording_stopped) warnings.push_back(*state_.session->recording_stopped);
        }
        perf = state_.perf;
    }
    if (state != api::EngineState::Running || !engine) {
        auto idle = status::idle_event(state, std::move(failure), muted, std::move(recording));
        idle.room = room_status();
        return idle;
    }
    const auto engine_status = engine->status();
    // The lambda limits both locks to the mapping. Code that holds both must take them in this
    // order, microphone level first, or two threads could block each other.
    auto event = [&] {
        std::lock_guard level_lock(mic_level_mutex_);
        std::lock_guard problem_lock(call_app_mutex_);
        return status::map_running(engine_status, perf, muted, recording, mic_level_, call_app_,
                                   engine_status.input_peak, engine_status.output_peak);
    }();
    status::apply_echo_switch(event, config_.echo_cancellation);
    for (const auto& layer : left_out) event.warnings.push_back(left_out_warning(layer.index, layer.reason));
    event.warnings.insert(event.warnings.end(), warnings.begin(), warnings.end());
    return event;
}

void Controller::poke_monitor() { monitor_waker_->poke(); }

// Holds lifecycle_mutex_ to the end, so other work under that lock cannot come between marking the
// failure and reporting it. state_mutex_ is held only for short updates.
void Controller::monitor_engine_failed(status::Monitor& m, const std::string& failure) {
    const std::string message = status::engine_failure_text(failure);
    std::lock_guard life(lifecycle_mutex_);
    std::optional<Session> session;
    {
        std::lock_guard lock(state_mutex_);
        // If the monitor followed generation 4 and the state is now at 5, the failure belongs to
        // the old session and must not mark the new one as failed.
        if (state_.generation != m.followed || state_.state != api::EngineState::Running) {
            // A stop or a newer start came first: it has said all there is to say.
            m.reset_session();
            return;
        }
        state_.state = api::EngineState::Failed;
        state_.failure = message;
        state_.applied.reset();
        state_.pending.reset();
        state_.recording.reset();
        state_.settings.room.role = session::room_settings::RoomRoleSetting::None;
        state_.room.reset();
        // Taking the session out under the lock makes this thread its only owner, so it can be
        // finished after the lock is released.
        session = std::exchange(state_.session, std::nullopt);
    }
    auto summary =
        session ? finish_session(std::move(*session), message) : api::SessionSummary::empty(message);
    {
        std::lock_guard lock(state_mutex_);
        state_.last_summary = summary;
        state_.summary_pending = true;
    }
    // status_event and app_state lock state_mutex_ themselves, so these calls must stay outside
    // the blocks above. The summary is stored before anyone is told.
    sink_->status(status_event());
    sink_->app_state(app_state());
    sink_->stopped(summary);
    refresh_tray();
    m.reset_session();
}

}  // namespace controller
