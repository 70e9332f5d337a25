// Small text helpers shared by every layer's messages.
#pragma once
#include <string>
#include <string_view>

namespace vlmx {

// `text` in double quotes, with double quotes, backslashes and control
// characters escaped by a backslash (\n, \r, \t by letter, others as \u00XX).
std::string quoted(std::string_view text);

// Full Unicode lower-casing of UTF-8 text (invalid bytes become U+FFFD).
std::string to_lower(std::string_view utf8);

// The shortest text that reads back as the same single-precision value.
std::string shortest(float value);

}  // namespace vlmx
