// The pieces every settings JSON reader shares: the fault it throws inside
// (caught at its entry point and returned as a JsonError), the texts that
// name what was found and what was expected, and number text.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "session/error.hpp"

namespace session::json_detail {

struct JsonFault {
    std::string message;
    std::optional<error::JsonError::Position> position;
};

[[noreturn]] inline void fault(std::string message) { throw JsonFault{std::move(message), std::nullopt}; }

// A JSON number as the text reader parses it: an integer without fraction or
// exponent is unsigned (or, with a sign, signed) while it fits; everything
// else is a double.
struct Number {
    enum class Kind : std::uint8_t { Unsigned, Signed, Float };
    Kind kind = Kind::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;
};

// Shortest round-trip digits, written out plainly for moderate exponents and
// with an exponent otherwise; whole values keep ".0".
std::string float_text(float value);
std::string float_text(double value);

// Nearest 32-bit float; beyond its range an infinity.
float to_f32(double value);

// "integer `5`", "floating point `0.5`", "string \"x\"", "null", ...
std::string found_text(const Number& number);
std::string found_text(const nlohmann::json& value);
std::string found_string(std::string_view text);

[[noreturn]] void invalid_type(std::string_view found, std::string_view expected);
[[noreturn]] void unknown_variant(std::string_view text, std::span<const std::string_view> words);

// The member of `words` equal to `text`, else an unknown-variant fault.
std::size_t variant_index(std::string_view text, std::span<const std::string_view> words);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string variant_list(std::span<const std::string_view> words);

}  // namespace session::json_detail
