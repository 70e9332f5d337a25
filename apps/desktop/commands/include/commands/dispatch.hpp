// How the shell hands a page's command to the command layer: a name and a
// JSON object of arguments in, a JSON result text or a failure text out,
// answered on any thread. The shell marshals the answer to the page.
#pragma once
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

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

}  // namespace shell
