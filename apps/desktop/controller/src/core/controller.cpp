// Construction, the files' modes, the quality of the next start and the end
// of the controller's life.
#include "controller/core/controller.hpp"

#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "controller/devices/output_migration.hpp"
#include "session/settings_json.hpp"
#include "vlmx/contract.hpp"
#include "vlmx/file_input.hpp"

namespace controller {

using session::settings::Settings;

namespace {

constexpr auto kPrivateFile = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

void print_line(const std::string& line) { std::fputs(line.c_str(), stderr); }

// The product's switches and the standard model, on any record taken in.
// Answers whether anything changed.
bool enforce_switches(Settings& settings, const ControllerConfig& config) {
    // The flag lets load_initial_state rewrite the file only when a stored value was really
    // overruled.
    bool changed = false;
    if (!config.echo_cancellation && settings.echo_cancellation.enabled) {
        settings.echo_cancellation.enabled = false;
        changed = true;
    }
    if (!config.rooms && settings.room.role != session::room_settings::RoomRoleSetting::None) {
        settings.room.role = session::room_settings::RoomRoleSetting::None;
        changed = true;
    }
    if (settings.model != session::settings::Model::Standard) {
        settings.model = session::settings::Model::Standard;
        changed = true;
    }
    return changed;
}

}  // namespace

// Services left empty fall back to the real engines, the system clock and detached threads, while
// permissions_ may stay null and is tested before use. Members are initialised in declaration
// order, so config_, clock_, timings_ and permissions_ must be declared ahead of the members whose
// initialisers read them.
Controller::Controller(Private, ControllerConfig config, std::shared_ptr<EventSink> sink,
                       ControllerServices services)
    : config_(std::move(config)),
      sink_(std::move(sink)),
      engines_(services.engines ? std::move(services.engines) : real_engines()),
      clock_(services.clock ? std::move(services.clock) : std::make_shared<SystemClock>()),
      start_thread_(services.start_thread ? std::move(services.start_thread) : ThreadStarter(start_detached)),
      permissions_(std::move(services.permissions)),
      timings_(services.timings),
      delete_recordings_(std::move(services.delete_recordings)),
      presets_(config_.presets_dir),
      saver_(std::make_shared<Saver>(config_.settings_path, clock_, timings_.saver_interval, permissions_)),
      sim_capture_(std::make_shared<system_audio_capture::backend::SimulatedCapture>()),
      raw_mic_source_(config_.simulate ? roomctl::simulated_raw_mic_source(config_.simulated_raw_mic_busy)
                                       : roomctl::system_raw_mic_source()) {
    load_initial_state();
}

std::shared_ptr<Controller> Controller::create(ControllerConfig config, std::shared_ptr<EventSink> sink,
                                               ControllerServices services) {
    auto controller =
        std::make_shared<Controller>(Private{}, std::move(config), std::move(sink), std::move(services));
    // Threads start here and not in the constructor because weak_from_this yields a usable pointer
    // only once a shared_ptr owns the object.
    controller->start_threads();
    return controller;
}

// Runs inside the constructor, before any of the controller's threads exist, which is why state_
// is filled without taking state_mutex_.
void Controller::load_initial_state() {
    const auto& path = config_.settings_path;
    bool needs_saving = false;
    Settings settings;
    if (auto loaded = session::store::load_settings_or_default(path)) {
        settings = std::move(*loaded);
        std::error_code ec;
        const auto file = std::filesystem::status(path, ec);
        // Loading succeeds with defaults when there is no file yet, so existence is checked
        // separately: a first run then writes its defaults out.
        needs_saving = ec || !std::filesystem::exists(file);
    } else {
        // A file error names the path itself; the line names it once.
        const auto* io = loaded.error().get<session::error::SessionError::Io>();
        const std::string why = io ? io->error.message() : loaded.error().message();
        print_line(fmt::format("could not read {}: {}; using defaults\n", path.string(), why));
        (void)vlmx::keep_as_backup(path);
        // The unreadable file goes to keep_as_backup before the defaults are marked, because the
        // saver later writes to that same path.
        needs_saving = true;
    }
    if (enforce_switches(settings, config_)) needs_saving = true;

    std::vector<std::string> names;
    if (auto listed = presets_.list()) names = std::move(*listed);
    for (const auto& name : names) {
        auto preset = presets_.load(name);
        // A preset that cannot be loaded is left as it is on disk, and its name stays in the list
        // shown to the user.
        if (!preset || preset->model == session::settings::Model::Standard) continue;
        preset->model = session::settings::Model::Standard;
        if (auto saved = presets_.save(name, *preset); !saved) {
            print_line(fmt::format("could not update the preset '{}': {}\n", name, saved.error().message()));
        }
    }

    // Marking comes before the move below, which would leave nothing to copy. The saver's thread
    // is not running yet; the record simply waits in the saver until it is.
    if (needs_saving) saver_->mark(settings);
    state_.settings = std::move(settings);
    state_.presets = std::move(names);
}

// Wires up and starts the audio start-up, saver and status threads. Their callbacks hold the
// controller weakly and lock it for one call at a time, so a running thread does not keep it alive
// and a late callback does nothing.
void Controller::start_threads() {
    const auto fatal = [](std::string_view what, const std::string& error) {
        vlmx::contract_failed(fmt::format("{}: {}", what, error));
    };
    std::weak_ptr<Controller> weak = weak_from_this();

    devwatch::AudioInit init;
    init.source = config_.devices;
    init.readiness = readiness_;
    // A controller that is already gone counts as stopping, so the start-up work is told to end in
    // that case too.
    init.stopping = [weak] {
        const auto c = weak.lock();
        return !c || c->shutting_down();
    };
    init.send_app_state = [weak] {
        if (const auto c = weak.lock()) c->sink_->app_state(c->app_state());
    };
    init.on_first_devices = [weak](const devices::Devices& listed) {
        const auto c = weak.lock();
        if (!c) return;
        std::optional<std::string> line;
        Settings changed;
        {
            std::lock_guard lock(c->state_mutex_);
            const auto state = c->state_.state;
            // The output device is migrated only while no engine is starting or running, as an
            // engine may already be using the old choice. The settings are copied under the same
            // lock, so what gets saved matches what was migrated.
            if (state != api::EngineState::Starting && state != api::EngineState::Running) {
                line = startup::migrate_output_device(c->state_.settings, listed);
                changed = c->state_.settings;
            }
        }
        // Printing and saving wait until state_mutex_ is released; without a migration there is no
        // line and nothing is marked.
        if (line) {
            print_line(*line + "\n");
            c->saver_->mark(changed);
        }
        c->recheck_output_issue(listed);
    };
    init.publish_ready = [weak] {
        const auto c = weak.lock();
        if (!c) return;
        c->sink_->devices_changed();
        c->sink_->app_state(c->app_state());
        c->refresh_tray();
    };
    init.on_change = [weak] {
        if (const auto c = weak.lock()) c->note_devices_changed();
    };
    if (auto started = start_thread_("vlmx-audio-init",
                                     [init = std::move(init)]() mutable { devwatch::run_audio_init(init); });
        !started) {
        fatal("spawn the audio start-up thread", started.error());
    }
    // The page says when the settings are not on the disk, and again once they are.
    saver_->on_failure_change([weak] {
        if (const auto c = weak.lock()) c->sink_->app_state(c->app_state());
    });
    // The thread shares ownership of the saver, not of the controller, so the saver stays valid
    // until run() returns even if the controller is destroyed first. The failure callback is
    // installed beforehand so that the first write can already report.
    if (auto started = start_thread_("vlmx-saver", [saver = saver_] { saver->run(); }); !started) {
        fatal("spawn the settings saver", started.error());
    }
    // The status loop starts with the visible interval; after that, each pass returns the length
    // of the next wait.
    if (auto started = start_thread_("vlmx-status",
                                     [weak, waker = monitor_waker_, wait = timings_.monitor_visible] {
                                         run_monitor(weak, waker, wait);
                                     });
        !started) {
        fatal("spawn the status thread", started.error());
    }
    tighten_permissions();
}

// By now the weak pointers held by the threads have expired, so what shutdown triggers cannot call
// back into the dying object. After an explicit shutdown this call returns at once.
Controller::~Controller() { shutdown(); }

// Without a permissions service, file modes are left untouched.
void Controller::tighten_permissions() {
    if (!permissions_) return;
    permissions_->set_mode(config_.settings_path, kPrivateFile);
    permissions_->restrict_tree(config_.presets_dir);
}

void Controller::set_quality(processing::Quality quality) {
    std::lock_guard lock(quality_mutex_);
    quality_ = quality;
}

processing::Quality Controller::quality() const {
    std::lock_guard lock(quality_mutex_);
    return quality_;
}

void Controller::shutdown() {
    // The exchange lets one caller do the work; a second caller returns immediately, without
    // waiting for the first to finish.
    if (shutting_down_.exchange(true)) return;
    readiness_->wake_all();
    (void)stop_impl(false);
    // The flush has to come before shut_down: once that flag is set, the saver ignores new marks
    // and its thread returns without writing what is pending.
    saver_->flush();
    saver_->shut_down();
    // Wakes the status loop so that it sees the shutdown now instead of after its current wait.
    poke_monitor();
}

}  // namespace controller
