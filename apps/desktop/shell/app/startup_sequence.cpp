// The set-up hook: runs once on the main thread when the loop is ready, and
// fills the application with its services in a fixed order.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/app.hpp"
#include "app/popover.hpp"
#include "app/shortcut_service.hpp"
#include "app/tray.hpp"
#include "controller/devices/assembly.hpp"
#include "controller/devices/sink_primer.hpp"
#include "controller/governor/controller_host.hpp"
#include "controller/governor/readers_pulse.hpp"
#include "records/prefs_json.hpp"
#include "services/autostart.hpp"
#include "services/fsperm.hpp"
#include "services/governor_glue.hpp"
#include "services/login.hpp"
#include "services/migrate.hpp"
#include "services/run_env.hpp"
#include "services/selftest.hpp"
#include "setup_audio/setupaudio.hpp"
#include "vlmx/thread_name.hpp"

namespace app {

namespace {

// Lets the controller set file modes through fsperm. The cast keeps the value as it is, since the
// standard permission bits equal the POSIX ones: owner read and write is 0600 in both.
class ShellFilePermissions final : public controller::FilePermissions {
public:
    void set_mode(const std::filesystem::path& path, std::filesystem::perms mode) override {
        fsperm::set_mode(path, static_cast<mode_t>(mode));
    }
    void restrict_tree(const std::filesystem::path& folder) override { fsperm::restrict_tree(folder); }
};

// Nothing cancels this thread: a self-test still running when the limit has passed ends with
// status 2. _exit is called from the thread itself, so it works even when the main loop is stuck.
// If the thread cannot be started, the self-test goes on without a limit.
void start_watchdog() {
    const auto limit = selftest::watchdog_limit();
    try {
        std::thread([limit] {
            vlmx::set_current_thread_name("vlmx-selftest-watchdog");
            std::this_thread::sleep_for(limit);
            std::fputs((selftest::watchdog_line(limit) + "\n").c_str(), stderr);
            std::fflush(stderr);
            _exit(2);
        }).detach();
    } catch (...) {
    }
}

// Waiting for the audio would block the main loop, so it happens on a detached thread. The lambda
// copies the shared pointers, which keeps the objects alive as long as the thread needs them. When
// the wait reports failure, the thread ends without arming or launching the governor and without
// sending the preferences.
void start_auto_start(std::shared_ptr<controller::Controller> controller,
                      std::shared_ptr<prefs::AppPrefsStore> prefs,
                      std::shared_ptr<governor::Governor> governor, std::shared_ptr<shell::ShellSink> sink) {
    // Read before the thread starts, so completing the setup while it waits does not change which
    // branch it takes.
    const bool first_run = !prefs->setup_completed();
    try {
        std::thread([=] {
            vlmx::set_current_thread_name("vlmx-autostart");
            if (!controller->wait_audio_ready(std::nullopt)) return;
            shell::ShellStartupSteps steps(controller, prefs);
            if (first_run) {
                // A failure here is only reported; the governor is still armed with false, and
                // launch is left to later runs.
                if (auto chosen = steps.ensure_default_output(); !chosen) {
                    std::fputs(fmt::format("could not choose a default output: {}\n", chosen.error()).c_str(),
                               stderr);
                }
                governor->arm(false);
            } else {
                shell::GovernorPrefs governor_prefs(prefs);
                governor::launch(*governor, steps, governor_prefs);
            }
            // Sent after either branch, so the windows get the preferences as they stand once the
            // start has done its work.
            sink->emit_all("app-prefs", prefs::to_json(prefs->state()).dump());
        }).detach();
    } catch (...) {
    }
}

}  // namespace

// Each step uses what earlier ones made: the folder comes before the preferences, these before the
// controller's quality, and the controller before the tray and the governor. An error returned
// from here makes on_activate print it and end the process with status 1, so only failures the
// program cannot run with are returned; the others are printed or shown and the start goes on.
std::expected<void, std::string> set_up() {
    App& app = the_app();
    // 1, 2: the self-test flag and its watchdog.
    app.selftest = selftest::requested();
    // Started ahead of the other services, so that a set-up step that hangs is covered by the
    // limit too.
    if (app.selftest) start_watchdog();
    const bool simulate = run_env::env_switch("VLMX_SIMULATE");

    // 3: the configuration folder.
    auto inputs = run_env::Inputs::from_process();
    // GLib gives null when no music folder is configured; the value from the process inputs then
    // stays.
    if (const char* music = g_get_user_special_dir(G_USER_DIRECTORY_MUSIC)) inputs.music_dir = music;
    auto config_dir = run_env::config_dir(inputs);
    if (!config_dir) return std::unexpected(config_dir.error());
    const bool custom_folder = inputs.config_dir.has_value();
    // Guards the steps that touch the person's own settings and login item. One exception is
    // enough to skip them: with VLMX_SIMULATE on, for example, nothing is migrated even in the
    // usual folder.
    const bool default_run = !app.selftest && !simulate && !custom_folder;

    // 4: the first-launch migration.
    bool took_login_item = false;
    if (default_run) {
        const auto report = migrate::run_first_launch(*config_dir, inputs.home);
        // A migration that copied no file prints no summary and leaves the modes alone; its
        // warnings are printed all the same.
        if (report.migrated && !report.copied.empty()) {
            fsperm::restrict_tree(*config_dir);
            std::string names;
            // The separator goes in front of every name but the first, so two names a and b give
            // "a, b".
            for (const auto& name : report.copied) names += (names.empty() ? "" : ", ") + name;
            std::fputs(fmt::format("Copied the settings of {} ({}; {} device names updated).\n",
                                   migrate::former_name, names, report.rewritten)
                           .c_str(),
                       stderr);
        }
        for (const auto& note : report.warnings) std::fputs((note + "\n").c_str(), stderr);
        // Only remembered here, because the preferences store that can act on it is made further
        // down.
        took_login_item = report.login_item;
    }
    // 5: the folder's mode.
    if (!custom_folder) fsperm::restrict_dir(*config_dir, true);

    // 6: the device source.
    auto device_source = devices::application_source(simulate);

    // 7-9: the preferences and the login item.
    auto login_items = std::make_shared<login::PluginLoginItems>(login::PluginLoginItems::for_this_program());
    app.prefs = std::make_shared<prefs::AppPrefsStore>(*config_dir / "app-prefs.json", login_items);
    app.prefs->apply_login_default(default_run);
    if (default_run && took_login_item) {
        // The patch names one field. A failure leaves the start running, with the login item not
        // moved.
        if (auto moved = app.prefs->update(prefs::PrefsPatch{.open_at_login = true}); !moved) {
            std::fputs(fmt::format("could not move the login item: {}\n", moved.error()).c_str(), stderr);
        }
    }

    // 10, 11: the paths and the controller with its event sink.
    controller::ControllerConfig config{
        .settings_path = *config_dir / "settings.json",
        .presets_dir = *config_dir / "presets",
        .recordings_dir = run_env::recordings_dir(inputs),
        .web_storage_dirs = web_storage_folders(),
        .devices = device_source,
        .simulate = simulate,
        .echo_cancellation = false,
        .rooms = false,
        .simulated_raw_mic_busy = run_env::simulated_raw_mic_busy(run_env::value("VLMX_SIM_RAWMIC")),
    };
    // Made before the controller, which takes it at creation, and kept in the application for the
    // automatic start's thread.
    app.sink = std::make_shared<shell::ShellSink>(window_host());
    controller::ControllerServices services;
    services.permissions = std::make_shared<ShellFilePermissions>();
    // The configuration is moved away here and must not be read afterwards; device_source was
    // copied into it and stays usable for the setup guide.
    auto controller = controller::Controller::create(std::move(config), app.sink, std::move(services));
    // 12: the quality.
    controller->set_quality(
        static_cast<processing::Quality>(static_cast<std::uint8_t>(app.prefs->quality())));

    // 13: the tray, from the controller's first snapshot.
    if (auto tray = create_tray(controller->tray_state()); !tray) return std::unexpected(tray.error());

    // 14: the main window, unless the login item started us hidden.
    if (!(prefs::launched_at_login(app.arguments) && app.prefs->prefs().start_hidden)) show_main_window();

    // 15: the popover, hidden.
    if (auto made = create_popover(); !made) return std::unexpected(made.error());

    // 16: the governor, outside the self-test.
    auto steps = std::make_shared<shell::ShellStartupSteps>(controller, app.prefs);
    // In the self-test the governor stays null, which is why the actions in hud_window.cpp check
    // for it before doing anything.
    if (!app.selftest) {
        std::shared_ptr<readers::ReaderSource> reader;
        if (simulate) {
            reader = std::make_shared<readers::NoDetection>();
        } else {
            reader = std::make_shared<readers::PulseReaders>();
        }
        // The host shares the steps object with the command layer made at the end.
        auto host = std::make_shared<governor::ControllerHost>(controller, steps,
                                                               std::make_shared<primer::SinkPrimer>());
        // Kept beside the governor because set_quality_with_hud tells the host directly about a
        // changed quality.
        app.governor_host = host;
        app.governor =
            governor::Governor::build(host, reader, std::make_shared<shell::GovernorPrefs>(app.prefs));
        // The global shortcut, outside the simulation; a failure is shown
        // with the processing state and the start goes on.
        if (!simulate) {
            // Uses the shortcut stored in the preferences. Success sets an empty status; a refusal
            // passes its error text on to the governor.
            auto registered = shortcut_registry().register_shortcut(app.prefs->shortcut());
            app.governor->set_shortcut_status(registered ? std::nullopt
                                                         : std::optional<std::string>(registered.error()));
        }
        // 17: the automatic start.
        start_auto_start(controller, app.prefs, app.governor, app.sink);
    }

    // 19: the setup guide's services, after sweeping takes of earlier runs.
    app.simulate = simulate;
    // The same source the controller was given, not a second one.
    app.devices = device_source;
    (void)setupaudio::sweep_stale(setupaudio::take_root(), std::chrono::hours(1));

    // 20: the controller, last.
    app.controller = controller;
    // Until the line above has run, code that looks for the application's controller finds null,
    // as the popover does when it sends its state.
    app.commands = command_layer(steps);
    return {};
}

}  // namespace app
