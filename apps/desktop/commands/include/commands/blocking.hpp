// The two ways a command runs its work. `blocking` runs it on the calling
// worker of the blocking pool and turns any fault that escapes it into
// "Internal error: {}"; `blocking_hal` runs it on a named, bounded helper
// thread (at most four in the whole process) and waits at most its limit,
// answering "Audio system is busy, retrying…" when it cannot have the result.
#pragma once
#include <chrono>
#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

#include "commands/answer.hpp"
#include "controller/devices/bounded.hpp"

namespace commands {

// The description of the fault in flight, for "Internal error: {}".
std::string describe_current_exception();

// Work gives a std::expected<T, std::string>; its result passes unchanged.
template <typename Work>
auto blocking(Work&& work) -> std::invoke_result_t<Work&> {
    using Result = std::invoke_result_t<Work&>;
    try {
        return work();
    } catch (...) {
        return Result(std::unexpect, internal_error(describe_current_exception()));
    }
}

template <typename Work>
auto blocking_hal(std::string_view thread_name, std::chrono::milliseconds limit, Work work)
    -> std::invoke_result_t<Work&> {
    using Result = std::invoke_result_t<Work&>;
    return blocking([&]() -> Result {
        auto outcome = devices::run_counted(thread_name, limit, std::move(work));
        if (!outcome) return Result(std::unexpect, std::string(devices::BUSY_TEXT));
        return std::move(*outcome);
    });
}

}  // namespace commands
