// The dispatcher as the shell's command bridge takes it: a name the table
// does not hold is answered "Command {} not found" at once.
#pragma once
#include <memory>

#include "commands/dispatch.hpp"
#include "commands/dispatcher.hpp"

namespace commands {

class ShellEntry final : public shell::CommandDispatcher {
public:
    explicit ShellEntry(std::shared_ptr<Dispatcher> dispatcher) : dispatcher_(std::move(dispatcher)) {}
    bool knows(std::string_view name) const override { return Dispatcher::kind(name).has_value(); }
    void dispatch(std::string name, nlohmann::json args, shell::Reply reply) override;

private:
    std::shared_ptr<Dispatcher> dispatcher_;
};

}  // namespace commands
