/*
 * Gives command handlers access to the shared state, and decides what happens when a part is
 * absent. Required parts answer an error naming the part and the command, the governor is simply
 * empty, and the runner and recordings fall back to a default object.
 */
#include "commands/state.hpp"

#include <fmt/format.h>

namespace commands {

std::string Context::missing(std::string_view parameter) const {
    return fmt::format("state `{}` is not managed for command `{}`", parameter, command_);
}

Fetched<AppHandle*> Context::app() const {
    if (!state_.app) return std::unexpected(missing("app"));
    return state_.app.get();
}

std::optional<GovernorAccess> Context::governor() const {
    if (!state_.app) return std::nullopt;
    auto access = state_.app->governor();
    // An access object without a governor inside counts as none, so callers need only one check.
    if (access && !access->governor) return std::nullopt;
    return access;
}

Fetched<controller::Controller*> Context::controller() const {
    if (!state_.controller) return std::unexpected(missing("controller"));
    return state_.controller.get();
}

Fetched<prefs::AppPrefsStore*> Context::prefs() const {
    if (!state_.prefs) return std::unexpected(missing("prefs"));
    return state_.prefs.get();
}

// An unset flag is an error, which is different from a flag set to false.
Fetched<bool> Context::selftest() const {
    if (!state_.selftest) return std::unexpected(missing("selftest"));
    return *state_.selftest;
}

// Returns shared ownership rather than a raw pointer, so helper threads can keep the services
// alive after the command has answered.
Fetched<std::shared_ptr<SetupServices>> Context::setup() const {
    if (!state_.setup) return std::unexpected(missing("setup"));
    return state_.setup;
}

const virtual_mic::runner::CommandRunner& Context::runner() const {
    // Static, so the returned reference stays valid after the call. It is created on first use and
    // shared by all contexts.
    static const virtual_mic::runner::SystemRunner fallback;
    return state_.runner ? *state_.runner : fallback;
}

RecordingControl& Context::recordings() const {
    static NoRecordingControl fallback;
    return state_.recordings ? *state_.recordings : fallback;
}

}  // namespace commands
