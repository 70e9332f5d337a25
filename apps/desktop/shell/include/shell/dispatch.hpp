// How the shell hands a page's command to the command layer: a name and a
// JSON object of arguments in, a JSON result text or a failure text out,
// answered on any thread. The shell marshals the answer to the page.
#pragma once
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace controller {
class Controller;
}
namespace prefs {
class PrefsStore;
}
namespace governor {
class Governor;
}

namespace shell {

// The result as JSON text, or the failure text the page shows.
using CommandResult = std::expected<std::string, std::string>;
using Reply = std::function<void(CommandResult)>;

class CommandDispatcher {
public:
    virtual ~CommandDispatcher() = default;
    virtual bool knows(std::string_view name) const = 0;
    // Answers through `reply` exactly once, possibly on another thread and
    // possibly before it returns.
    virtual void dispatch(std::string name, nlohmann::json args, Reply reply) = 0;
};

// "Unknown command: {}".
std::string unknown_command(std::string_view name);

// The read-only commands the page needs to show its first state, answered
// straight from the controller, the preferences and the governor on a worker
// thread each; stands in while no command layer is linked.
std::unique_ptr<CommandDispatcher> basic_commands(std::shared_ptr<controller::Controller> controller,
                                                  std::shared_ptr<prefs::PrefsStore> prefs,
                                                  std::shared_ptr<governor::Governor> governor);

}  // namespace shell
