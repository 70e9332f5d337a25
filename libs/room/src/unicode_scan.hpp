// Reading UTF-8 text one Unicode scalar value at a time, and the Unicode
// White_Space set, for the room-code, invite and name readers.
#pragma once
#include <cstddef>
#include <optional>
#include <string_view>

namespace room::detail {

// Decodes the scalar value at `pos` and advances past it; an ill-formed
// sequence yields nullopt and advances by one byte.
std::optional<char32_t> next_scalar(std::string_view text, std::size_t& pos);
bool is_white_space(char32_t c);
// `text` without White_Space at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace room::detail
