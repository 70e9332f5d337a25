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
    if (access && !access->governor) return std::nullopt;
    return access;
}

Fetched<controller::Controller*> Context::controller() const {
    if (!state_.c) return std::unexpected(missing("c"));
    return state_.c.get();
}

Fetched<prefs::PrefsStore*> Context::prefs() const {
    if (!state_.p) return std::unexpected(missing("p"));
    return state_.p.get();
}

Fetched<bool> Context::selftest() const {
    if (!state_.t) return std::unexpected(missing("t"));
    return *state_.t;
}

Fetched<std::shared_ptr<SetupServices>> Context::setup() const {
    if (!state_.s) return std::unexpected(missing("s"));
    return state_.s;
}

const virtual_mic::runner::CommandRunner& Context::runner() const {
    static const virtual_mic::runner::SystemRunner fallback;
    return state_.runner ? *state_.runner : fallback;
}

RecordingControl& Context::recordings() const {
    static NoRecordingControl fallback;
    return state_.recordings ? *state_.recordings : fallback;
}

}  // namespace commands
