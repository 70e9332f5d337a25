// The status record of the moment and the status thread's loop.
#include "controller/controller.hpp"

namespace controller {

// The fields are copied under state_mutex_ and the engine is queried only after the lock is
// released, so its status() call never runs with the lock held. The copied shared pointer keeps
// the engine alive if the session is dropped in between.
api::StatusEvent Controller::status_event() {
    api::EngineState state;
    std::optional<std::string> failure;
    bool muted = false;
    std::optional<api::RecordingState> recording;
    std::shared_ptr<EngineHandle> engine;
    status::PerfFigures perf;
    {
        std::lock_guard lock(state_mutex_);
        state = inner_.state;
        failure = inner_.failure;
        muted = inner_.master_muted;
        recording = inner_.recording;
        if (inner_.session) engine = inner_.session->engine;
        perf = inner_.perf;
    }
    // Running without a session engine also takes the idle form, since there are no engine figures
    // to map.
    if (state != api::EngineState::Running || !engine) {
        // The engine of this build runs no room, so a start shows none.
        return status::idle_event(state, std::move(failure), muted, std::move(recording));
    }
    const auto engine_status = engine->status();
    // Both locks are held until the mapping is done; code that needs both must take them in this
    // order.
    std::lock_guard level_lock(mic_level_mutex_);
    std::lock_guard problem_lock(call_app_mutex_);
    return status::map_running(engine_status, perf, muted, recording, mic_level_, call_app_,
                               engine_status.input_peak, engine_status.output_peak);
}

void Controller::poke_monitor() { monitor_waker_->poke(); }

// The loop owns only a weak pointer while it waits, so it never delays the controller's
// destruction by a whole wait.
void Controller::run_monitor(std::weak_ptr<Controller> weak, std::shared_ptr<Waker> waker,
                             std::chrono::nanoseconds wait) {
    for (;;) {
        waker->wait_for(wait);
        const auto controller = weak.lock();
        if (!controller || controller->shutting_down()) return;
        wait = controller->monitor_pass();
    }
}

std::chrono::nanoseconds Controller::monitor_pass() { return timings_.monitor_hidden; }

}  // namespace controller
