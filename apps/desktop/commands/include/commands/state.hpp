// The shared objects the shell registers once at set-up for every command,
// and a handler's view of them: each is fetched by its parameter name, and a
// missing one ends the call with a text naming the parameter and the command.
#pragma once
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/recording_control.hpp"
#include "commands/setup_services.hpp"
#include "commands/shell_services.hpp"
#include "controller/core/controller.hpp"
#include "controller/governor/startup.hpp"
#include "services/prefs.hpp"
#include "virtual_mic/runner.hpp"

namespace commands {

struct ManagedState {
    std::shared_ptr<controller::Controller> controller;
    std::shared_ptr<prefs::AppPrefsStore> prefs;
    std::optional<bool> selftest;  // whether this run is the program's self-test
    std::shared_ptr<AppHandle> app;
    std::shared_ptr<SetupServices> setup;  // the setup guide's services
    // Services the commands use without naming a state. The start-up steps
    // are the shell's (only their default-output choice is used here).
    std::shared_ptr<governor::StartupSteps> startup;
    std::shared_ptr<const virtual_mic::runner::CommandRunner> runner;
    // The dispatcher sets it over `controller` when left empty.
    std::shared_ptr<RecordingControl> recordings;
};

template <typename T>
using Fetched = std::expected<T, std::string>;

class Context {
public:
    Context(const ManagedState& state, std::string_view command) : state_(state), command_(command) {}

    std::string_view command() const { return command_; }
    Fetched<AppHandle*> app() const;
    // Never fails: no governor is a valid answer (the self-test mode).
    std::optional<GovernorAccess> governor() const;
    Fetched<controller::Controller*> controller() const;
    Fetched<prefs::AppPrefsStore*> prefs() const;
    Fetched<bool> selftest() const;
    // A counted reference, so that work still running keeps the services.
    Fetched<std::shared_ptr<SetupServices>> setup() const;
    // Never fail: missing services have stand-ins (none for the start-up
    // steps: no default output is chosen; recordings without a controller
    // answer that recording is not available).
    governor::StartupSteps* startup() const { return state_.startup.get(); }
    const virtual_mic::runner::CommandRunner& runner() const;
    RecordingControl& recordings() const;

private:
    std::string missing(std::string_view parameter) const;

    const ManagedState& state_;
    std::string_view command_;
};

}  // namespace commands
