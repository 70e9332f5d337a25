/*
 * Passes each call to the dispatcher; the reply is copied in, so it can still answer "not found"
 * when dispatch declines.
 */
#include "commands/shell_entry.hpp"

namespace commands {

void ShellEntry::dispatch(std::string name, nlohmann::json args, shell::Reply reply) {
    if (!dispatcher_->dispatch(name, std::move(args), reply)) reply(std::unexpected(not_found(name)));
}

}  // namespace commands
