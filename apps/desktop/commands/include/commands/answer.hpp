// What a command answers: compact JSON text on success, or the error text the
// page receives as the call's rejection.
#pragma once
#include <expected>
#include <string>
#include <string_view>

namespace commands {

using Answer = std::expected<std::string, std::string>;

inline constexpr std::string_view JSON_NULL = "null";

// The JSON value the page sees: the result itself, or the error text as a
// JSON string.
std::string to_json(const Answer& answer);

// The error text for a job that ended through an unhandled fault.
std::string internal_error(std::string_view description);

}  // namespace commands
