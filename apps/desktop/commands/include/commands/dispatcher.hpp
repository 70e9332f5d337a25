// The one entry the shell's command bridge calls for every command a window
// invokes: a fixed table of names with how each runs. Synchronous commands run
// at once on the calling (main) thread; asynchronous ones run on the blocking
// pool and answer from there.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/answer.hpp"
#include "commands/pool.hpp"
#include "commands/state.hpp"

namespace commands {

enum class Kind : std::uint8_t { Async = 0, Sync = 1 };

// Called once per handled call, from the main thread (synchronous commands)
// or a pool worker (asynchronous ones).
using Responder = std::function<void(Answer)>;

// "Command {} not found", the bridge's answer for a name not handled.
std::string not_found(std::string_view name);

class Dispatcher {
public:
    Dispatcher(ManagedState state, std::shared_ptr<BlockingPool> pool);

    // The command's kind; none for a name that is not handled. Exact and
    // case-sensitive.
    static std::optional<Kind> kind(std::string_view name);

    // False (and `respond` never called) when the name is not handled.
    bool dispatch(std::string_view name, nlohmann::json args, Responder respond);

    // Runs the command and waits for its answer; a name not handled answers
    // not_found. For tools and tests: a synchronous command runs on the
    // calling thread.
    Answer call(std::string_view name, const nlohmann::json& args);

    const ManagedState& state() const { return *state_; }

private:
    const std::shared_ptr<const ManagedState> state_;
    const std::shared_ptr<BlockingPool> pool_;
};

}  // namespace commands
