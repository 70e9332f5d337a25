// command-shell [--simulate] [--no-governor] [--rooms] [--config-dir DIR]
//
// Runs the controller (on simulated devices with --simulate, else on the real
// ones; with rooms switched on by --rooms), the processing-mode governor
// (unless --no-governor, as in the self-test mode) and the command dispatcher. Reads one command per line on
// stdin, {"cmd":"start_engine","args":{},"id":1} ("args" and "id" optional),
// and prints each answer and each event as one JSON line on stdout. Ends at
// the end of its input, once every command has answered, or when a command
// asks the application to exit.
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/command_text.hpp"
#include "commands/controller_recordings.hpp"
#include "commands/dispatcher.hpp"
#include "commands/setup_services.hpp"
#include "controller/core/controller.hpp"
#include "controller/devices/guarded.hpp"
#include "controller/devices/source.hpp"
#include "controller/governor/controller_host.hpp"
#include "controller/governor/governor.hpp"
#include "controller/governor/readers.hpp"
#include "controller/governor/readers_pulse.hpp"
#include "line_input.hpp"
#include "line_output.hpp"
#include "services/run_env.hpp"
#include "tool_services.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The defaults are the run without arguments: real devices, the governor on, rooms off. When
// config_dir stays unset, config_folder picks the folder.
struct Options {
    bool simulate = false;
    bool governor = true;
    bool rooms = false;
    std::optional<fs::path> config_dir;
};

// Gives nullopt at the first argument it does not know, and main then prints the usage and returns
// 2. When an option is repeated, the last one counts.
std::optional<Options> parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--simulate") {
            options.simulate = true;
        } else if (arg == "--no-governor") {
            options.governor = false;
        } else if (arg == "--rooms") {
            options.rooms = true;
        } else if (arg == "--config-dir" && i + 1 < argc) {
            // The next argument is taken as it stands and skipped by the loop, so `--config-dir
            // --rooms` names a folder called "--rooms" and leaves rooms off. As the last argument,
            // `--config-dir` has no value, misses this branch and is refused.
            options.config_dir = argv[++i];
        } else {
            return std::nullopt;
        }
    }
    return options;
}

// The command line wins over VLMX_CONFIG_DIR, which wins over a new temporary folder. Each run
// that gets that far has a folder of its own, so nothing carries over from one such run to the
// next.
fs::path config_folder(const Options& options) {
    if (options.config_dir) return *options.config_dir;
    if (const char* dir = std::getenv("VLMX_CONFIG_DIR")) return dir;
    std::string pattern = (fs::temp_directory_path() / "vlmx-command-shell-XXXXXX").string();
    // mkdtemp overwrites the six X's in `pattern` itself, so after success the string is already
    // the new folder's path. Only when it fails do runs share one fixed name.
    if (!::mkdtemp(pattern.data())) return fs::temp_directory_path() / "vlmx-command-shell";
    return pattern;
}

// Counts the commands still waiting for their answer.
class Pending {
public:
    void add() {
        std::lock_guard lock(mutex_);
        ++count_;
    }
    void done() {
        std::lock_guard lock(mutex_);
        --count_;
        // Notified while the mutex is still held: wait_all cannot return before notify_all has
        // finished, so main cannot destroy this object while changed_ is in use.
        changed_.notify_all();
    }
    void wait_all() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return count_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    // Guarded by mutex_. Each add needs exactly one done; a missing one would leave wait_all
    // waiting for good.
    int count_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse_options(argc, argv);
    if (!options) {
        std::fputs("usage: command-shell [--simulate] [--no-governor] [--rooms] [--config-dir DIR]\n",
                   stderr);
        return 2;
    }
    const fs::path dir = config_folder(*options);
    command_shell::LineOutput out;
    auto sink = std::make_shared<command_shell::PrintingSink>(out);

    controller::ControllerConfig config;
    config.settings_path = dir / "settings.json";
    config.presets_dir = dir / "presets";
    config.recordings_dir = dir / "Recordings";
    config.simulate = options->simulate;
    config.rooms = options->rooms;
    config.simulated_raw_mic_busy = run_env::simulated_raw_mic_busy(run_env::value("VLMX_SIM_RAWMIC"));
    // The same device object goes to the controller here and to the setup services further down,
    // so both work on the one simulated or real set.
    if (options->simulate)
        config.devices = std::make_shared<devices::SimulatedDevices>();
    else
        config.devices =
            std::make_shared<devices::GuardedDevices>(std::make_shared<devices::RealDevices>(), 7000ms);
    auto controller = controller::Controller::create(config, sink);

    auto store = std::make_shared<prefs::AppPrefsStore>(dir / "app-prefs.json",
                                                        std::make_shared<command_shell::NoLoginItems>());
    auto app = std::make_shared<command_shell::ToolApp>(out);
    // Keeps only a weak_ptr, so it does not hold the controller alive. The governor's host and the
    // dispatcher's state share this one object.
    auto startup = std::make_shared<command_shell::ToolStartup>(controller);
    std::shared_ptr<governor::Governor> governor;
    if (options->governor) {
        std::shared_ptr<readers::ReaderSource> readers;
        if (options->simulate)
            readers = std::make_shared<command_shell::NoCallReaders>();
        else
            readers = std::make_shared<readers::PulseReaders>();
        auto host = std::make_shared<governor::ControllerHost>(controller, startup);
        governor =
            governor::Governor::build(host, readers, std::make_shared<command_shell::GovernorPrefs>(store));
        app->set_governor(commands::GovernorAccess{governor, host});
        // Armed last, once the host, the readers and the preferences are joined and `app` can
        // already hand the governor out.
        governor->arm(false);
    }

    commands::ManagedState state;
    state.controller = controller;
    state.prefs = store;
    // Running without the governor is what the commands see as the self-test mode.
    state.selftest = !options->governor;
    state.app = app;
    state.startup = startup;
    state.runner = std::make_shared<virtual_mic::runner::SystemRunner>(std::chrono::milliseconds(10'000));
    state.setup = commands::build_setup_services(options->simulate, config.devices, store, app, state.runner);
    state.recordings = std::make_shared<commands::ControllerRecordings>(controller);
    commands::Dispatcher dispatcher(state, std::make_shared<commands::BlockingPool>());

    Pending pending;
    while (!app->exit_code()) {
        auto input = command_shell::read_line(std::cin, commands::kMaxCommandBytes);
        if (!input) break;
        // A line of only blanks gets no answer at all. The "\r" makes an empty line with a CRLF
        // ending count as blank too.
        if (!input->too_long && input->text.find_first_not_of(" \t\r") == std::string::npos) continue;
        // A line too long to keep is answered like one read and refused.
        auto line = input->too_long ? std::expected<commands::CommandText, std::string>(std::unexpected(
                                          fmt::format("longer than {} bytes", commands::kMaxCommandBytes)))
                                    : commands::read_command_text(input->text);
        if (!line) {
            // No id could be read, so the answer carries a null id and an empty name. The
            // `replace` handler matters because the error text may quote bytes of the input that
            // are not valid UTF-8, on which dump() would otherwise throw.
            out.answer(nullptr, "", false,
                       nlohmann::json(fmt::format("not a command line: {}", line.error()))
                           .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
            continue;
        }
        // Kept outside `line`, because both the callback's copy and the not-found answer below
        // need the name after dispatch has taken the arguments.
        const std::string name = std::move(line->name);
        const nlohmann::json id = std::move(line->id);
        // Counted before the dispatch, since the callback may run before dispatch returns;
        // counting afterwards could let done() come first.
        pending.add();
        const bool handled = dispatcher.dispatch(
            name, std::move(line->args), [&out, &pending, id, name](commands::Answer answer) {
                // The answer goes out before done(), so once wait_all returns no answer is left to
                // print.
                out.answer(id, name, answer.has_value(), commands::to_json(answer));
                pending.done();
            });
        // When dispatch returns false, the callback must not have run: this branch gives the
        // answer and the single done() in its place.
        if (!handled) {
            out.answer(id, name, false, commands::to_json(std::unexpected(commands::not_found(name))));
            pending.done();
        }
    }
    // The callbacks refer to `out` and `pending` on this stack, so they must all have finished
    // before main goes on. The governor then stops ahead of the controller that its host works on.
    pending.wait_all();
    if (governor) governor->shutdown();
    controller->shutdown();
    return app->exit_code().value_or(0);
}
