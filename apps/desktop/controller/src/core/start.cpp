// Starting and stopping processing. A start is accepted on the caller's
// thread and built on "vlmx-start"; the start generation decides whether a
// finished start still counts (a stop or a newer start makes it obsolete).
#include <cstdio>

#include <fmt/format.h>

#include "controller/core/controller.hpp"
#include "controller/devices/checks.hpp"
#include "controller/room/roomctl.hpp"
#include "controller/status/texts.hpp"
#include "session/build.hpp"
#include "session/plan.hpp"
#include "vlmx/text.hpp"

namespace controller {

using session::room_settings::RoomModeSetting;
using session::room_settings::RoomRoleSetting;
using session::settings::Settings;

namespace {

// The view points into the caller's string, so it may be used only while that string lives;
// start_with passes fields of its local copy.
std::optional<std::string_view> query(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::string_view(*text);
}

}  // namespace

// Checks the request, moves the state to starting under state_mutex_ and leaves the slow building
// to run_start on its own thread. lifecycle_mutex_ is held throughout, so a stop or another start
// waits until the job has been handed over or has failed.
std::expected<api::AppState, std::string> Controller::start_with(std::optional<RoomLaunch> launch) {
    std::lock_guard life(lifecycle_mutex_);
    // delete_all_data sets its flag before stop_impl takes lifecycle_mutex_, so a start holding
    // the lock either sees the flag here or is ended by that stop.
    if (data_deleted()) return std::unexpected(std::string(kDataDeleted));
    Settings start;
    {
        std::lock_guard lock(state_mutex_);
        if (state_.state == api::EngineState::Starting || state_.state == api::EngineState::Running) {
            return std::unexpected(std::string(kAlreadyRunning));
        }
        // The settings are copied so that the device list is read without state_mutex_; the lock
        // is taken again below to change the state.
        start = state_.settings;
    }
    if (!start.output_device || vlmx::trim_white_space(*start.output_device).empty()) {
        return std::unexpected(std::string(kNoOutputDevice));
    }
    auto listed = config_.devices->list();
    if (!listed) return std::unexpected(listed.error());
    if (auto problem = devices::check_devices(*listed, query(start.input_device), query(start.output_device),
                                              start.allow_feedback)) {
        return std::unexpected(*problem);
    }
    if (launch) launch->builtin_input = roomctl::input_is_builtin(listed->inputs, start.input_device);

    StartJob job;
    api::AppState answer;
    {
        std::lock_guard lock(state_mutex_);
        auto& current = state_.settings;
        // The role belongs to one start: it is cleared here and set only from the launch. The mode
        // is taken over only for a host, so otherwise the stored mode stays.
        current.room.role = RoomRoleSetting::None;
        state_.room.reset();
        if (launch) {
            current.room.role = static_cast<RoomRoleSetting>(launch->brief.role);
            if (launch->brief.role == api::RoomRole::Host) {
                current.room.mode = static_cast<RoomModeSetting>(launch->brief.mode);
            }
            state_.room = launch->brief;
        }
        // The other settings stay as copied before the device check. Whatever changed since then
        // differs from state_.pending, and finish_start applies that difference once the engine
        // runs.
        start.room = current.room;
        // Example: the generation goes from 4 to 5 and the job carries 5. A stop during the build
        // makes it 6, so finish_start finds 6 against 5 and drops the engine.
        state_.generation += 1;
        state_.state = api::EngineState::Starting;
        state_.failure.reset();
        state_.last_summary.reset();
        state_.summary_pending = false;
        state_.applied = start;
        state_.pending = start;
        state_.perf = {};
        job.generation = state_.generation;
        // Taken under the lock before the thread exists, so the caller is answered with the
        // starting state however fast the build ends.
        answer = snapshot(state_);
    }
    if (launch) saver_->mark(start);
    sink_->status(status_event());
    refresh_tray();

    job.settings = std::move(start);
    job.launch = std::move(launch);
    job.master_muted = answer.master_muted;
    // Holding shared_from_this keeps the controller alive until the thread's body ends. The lambda
    // is mutable so that the job can be moved out of it.
    auto started = start_thread_("vlmx-start", [self = shared_from_this(), job = std::move(job)]() mutable {
        self->run_start(std::move(job));
    });
    if (!started) {
        // Nothing would ever move the state on from starting: the start fails
        // here instead, and a later stop answers its summary.
        const auto text = fmt::format("Could not start the engine thread: {}", started.error());
        {
            std::lock_guard lock(state_mutex_);
            if (state_.state == api::EngineState::Starting) {
                state_.generation += 1;
                state_.state = api::EngineState::Failed;
                state_.failure = text;
                state_.applied.reset();
                state_.pending.reset();
                state_.settings.room.role = RoomRoleSetting::None;
                state_.room.reset();
                state_.last_summary = api::SessionSummary::empty(text);
            }
        }
        sink_->status(status_event());
        sink_->app_state(app_state());
        refresh_tray();
        return std::unexpected(text);
    }
    return answer;
}

// Called by run_start with neither controller lock held. Ownership is handed on step by step: the
// suppressor goes into the pipeline and the pipeline into the engine. The first failure ends the
// build with its text, and what was built so far is released on return.
std::expected<StartedEngine, std::string> Controller::build_and_start(const Settings& settings,
                                                                      const std::optional<RoomLaunch>& launch,
                                                                      bool master_muted) {
    std::unique_ptr<audio_core::suppressor::NoiseSuppressor> suppressor;
    if (quality() == processing::Quality::Max) {
        auto built = session::build::deepfilter_suppressor(
            settings, noise_suppression::ModelSource(noise_suppression::ModelSource::Embedded{false}));
        if (!built) return std::unexpected(start_error_text(built.error().message()));
        suppressor = std::move(*built);
    } else {
        suppressor = session::build::rnnoise_suppressor(settings);
    }
    // An unreadable clip costs its own layer, never the person's voice path.
    std::vector<session::build::LeftOutLayer> left_out;
    auto pipeline =
        session::build::build_pipeline_with_suppressor(settings, std::move(suppressor), &left_out);
    if (!pipeline) return std::unexpected(start_error_text(pipeline.error().message()));
    // A muted pipeline starts with its output ramping to silence.
    pipeline->apply(audio_core::pipeline::SetMasterMuted{master_muted});

    auto engine_config = session::build::engine_config(settings);
    if (launch) engine_config.room = launch->config;
    auto started =
        engines_->start(std::move(*pipeline), engine_config, StartContext{config_.simulate, sim_capture_});
    if (!started) return std::unexpected(start_error_text(started.error().message()));
    started->left_out = std::move(left_out);
    return std::move(*started);
}

void Controller::run_start(StartJob job) {
    auto& settings = job.settings;
    // These overrides touch only the job's copy. state_.pending keeps the settings as start_with
    // stored them, and finish_start compares later changes with that.
    settings.model = session::settings::Model::Standard;
    if (!config_.echo_cancellation) settings.echo_cancellation.enabled = false;
    // This error stands only for a room launch while rooms are off; otherwise the result of
    // build_and_start replaces it.
    std::expected<StartedEngine, std::string> outcome = std::unexpected(std::string(kRoomsUnavailable));
    if (!job.launch || config_.rooms) {
        outcome = build_and_start(settings, job.launch, job.master_muted);
    }
    std::optional<roomctl::RawMicPoller> raw_mic;
    if (outcome && job.launch) {
        raw_mic = roomctl::RawMicPoller::start(job.launch->config.raw_mic_busy, raw_mic_source_,
                                               job.launch->builtin_input, std::chrono::seconds(1));
    }
    finish_start(job, std::move(outcome), std::move(raw_mic));
}

void Controller::finish_start(StartJob& job, std::expected<StartedEngine, std::string> outcome,
                              std::optional<roomctl::RawMicPoller> raw_mic) {
    // Layers changed while starting are loaded before the lifecycle lock, as
    // in update_settings, and loaded again should they change once more
    // meanwhile. A layer that cannot be loaded fails the change here, as
    // applying it would.
    std::expected<session::plan::BuiltLayers, session::error::SessionError> built;
    // Both locks are deferred because layers are built without them. They are taken in the order
    // start_with and stop_impl use, lifecycle first, since the reverse could deadlock.
    std::unique_lock life(lifecycle_mutex_, std::defer_lock);
    std::unique_lock lock(state_mutex_, std::defer_lock);
    for (;;) {
        std::optional<Settings> base;
        Settings wanted;
        if (outcome) {
            {
                std::lock_guard peek(state_mutex_);
                base = state_.pending;
                wanted = state_.settings;
            }
            if (base) built = session::plan::build_layers(session::plan::plan_changes(*base, wanted), wanted);
        }
        life.lock();
        lock.lock();
        if (!outcome || !state_.pending || state_.generation != job.generation ||
            state_.state != api::EngineState::Starting)
            break;
        // Loaded layers are good if they cover the changes as they stand now. A failed load counts
        // only if both sides are exactly those it was tried with; otherwise it is tried again.
        const bool loaded_for_now =
            built ? session::plan::covers(session::plan::plan_changes(*state_.pending, state_.settings),
                                          state_.settings, *built)
                  : base == state_.pending && wanted == state_.settings;
        if (loaded_for_now) break;
        lock.unlock();
        life.unlock();
    }
    // An obsolete start leaves the state to whoever replaced it and sends no event; it only
    // releases its engine and then stops its hardware.
    if (state_.generation != job.generation || state_.state != api::EngineState::Starting) {
        lock.unlock();
        if (outcome) {
            outcome->engine.reset();
            if (outcome->hardware) outcome->hardware->stop();
        }
        return;
    }
    if (!outcome) {
        state_.state = api::EngineState::Failed;
        state_.failure = outcome.error();
        state_.applied.reset();
        state_.pending.reset();
        state_.settings.room.role = RoomRoleSetting::None;
        state_.room.reset();
        state_.last_summary = api::SessionSummary::empty(outcome.error());
        lock.unlock();
    } else {
        // This copy keeps the engine usable after state_mutex_ is released. lifecycle_mutex_ stays
        // held until return, so stop_impl cannot take the session while changes are being applied.
        auto engine = outcome->engine;
        (void)engine->send(audio_core::pipeline::SetMasterMuted{state_.master_muted});
        state_.session = Session{std::move(outcome->hardware), engine,      clock_->now(), std::move(raw_mic),
                                 std::move(outcome->left_out), std::nullopt};
        state_.state = api::EngineState::Running;
        state_.failure.reset();
        state_.room.reset();
        std::optional<Settings> pending = state_.pending;
        const Settings current = state_.settings;
        lock.unlock();
        if (pending) {
            const auto plan = session::plan::plan_changes(*pending, current);
            std::expected<void, session::error::SessionError> applied;
            if (!built) {
                applied = std::unexpected(std::move(built.error()));
            } else if (!plan.empty()) {
                applied = engine->apply_live(plan, current, std::move(*built));
            }
            if (applied) {
                std::lock_guard relock(state_mutex_);
                // state_mutex_ was released during the apply, so the generation is checked again
                // before the applied settings are recorded.
                if (state_.generation == job.generation) state_.pending = current;
            } else {
                std::fputs(fmt::format("could not apply the settings changed while starting: {}\n",
                                       applied.error().message())
                               .c_str(),
                           stderr);
            }
        }
    }
    sink_->status(status_event());
    sink_->app_state(app_state());
    refresh_tray();
}

// Takes out everything that belongs to the session under state_mutex_, then ends it with only
// lifecycle_mutex_ held. Stopping works from starting and failed too; only stopped is refused.
std::expected<api::SessionSummary, std::string> Controller::stop_impl(bool emit) {
    std::lock_guard life(lifecycle_mutex_);
    std::optional<Session> session;
    std::optional<api::SessionSummary> last;
    std::optional<std::string> failure;
    bool summary_pending = false;
    {
        std::lock_guard lock(state_mutex_);
        if (state_.state == api::EngineState::Stopped) return std::unexpected(std::string(kNotRunning));
        state_.generation += 1;
        state_.state = api::EngineState::Stopped;
        state_.applied.reset();
        state_.pending.reset();
        state_.recording.reset();
        state_.perf = {};
        state_.settings.room.role = RoomRoleSetting::None;
        state_.room.reset();
        summary_pending = std::exchange(state_.summary_pending, false);
        session = std::exchange(state_.session, std::nullopt);
        last = std::exchange(state_.last_summary, std::nullopt);
        failure = std::exchange(state_.failure, std::nullopt);
    }
    const bool had_session = session.has_value();
    // A session gives a measured summary; without one, the summary kept from a failed start is
    // used, and failing that an empty one.
    api::SessionSummary summary = had_session ? finish_session(std::move(*session), failure)
                                  : last      ? std::move(*last)
                                              : api::SessionSummary::empty(failure);
    if (emit) {
        sink_->status(status_event());
        // Without a session, a set summary_pending keeps the stopped event back; the caller still
        // gets the summary.
        if (had_session || !summary_pending) sink_->stopped(summary);
        refresh_tray();
    }
    return summary;
}

api::SessionSummary Controller::finish_session(Session session, std::optional<std::string> failure) {
    const auto elapsed = clock_->now() - session.started;
    // A clock that went backwards or stood still gives 0 seconds, not a negative duration.
    const double duration =
        elapsed > Clock::duration::zero() ? std::chrono::duration<double>(elapsed).count() : 0.0;
    auto engine = std::move(session.engine);
    std::optional<api::SessionSummary> summary;
    const auto deadline = clock_->now() + timings_.finish_wait;
    for (;;) {
        // A count of 1 means this function holds the last reference, as the session has already
        // been taken out of the state. Only then is the engine stopped directly. The count is
        // tested before the deadline, so even a zero wait gets one attempt.
        if (engine.use_count() == 1) {
            summary = status::map_summary(engine->stop(), duration);
            break;
        }
        if (clock_->now() >= deadline) break;
        clock_->sleep_for(timings_.finish_poll);
    }
    if (!summary) {
        // Others still hold the engine: measure it as it runs and let go; it
        // shuts down when its last holder does.
        audio_engine::status::EngineSummary running;
        running.metrics = engine->metrics();
        running.status = engine->status();
        summary = status::map_summary(running, duration);
        if (auto recording = engine->stop_recording()) summary->recording = status::map_recording(*recording);
    }
    engine.reset();
    if (session.hardware) session.hardware->stop();
    if (failure) summary->failure = std::move(failure);
    return std::move(*summary);
}

}  // namespace controller
