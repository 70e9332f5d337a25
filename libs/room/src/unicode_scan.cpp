/*
 * Decodes UTF-8 strictly and builds white-space trimming on top of it. next_scalar() always moves
 * the position forward, even on bad input, so loops over a text end.
 */
#include "unicode_scan.hpp"

#include <cstdint>

namespace room::detail {

// The caller must keep pos below text.size(), as the lead byte is read unchecked.
std::optional<char32_t> next_scalar(std::string_view text, std::size_t& pos) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(pos);
    std::size_t len = 0;
    char32_t value = 0;
    char32_t min = 0;
    if (lead < 0x80) {
        ++pos;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        // min is the smallest value that needs this length. The bytes C0 AF decode to 0x2F, below
        // 0x80, and are refused as overlong.
        len = 2, value = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        len = 3, value = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        len = 4, value = lead & 0x07, min = 0x10000;
    } else {
        ++pos;
        return std::nullopt;
    }
    // Must precede the loop, which reads all len bytes.
    if (pos + len > text.size()) {
        ++pos;
        return std::nullopt;
    }
    for (std::size_t i = 1; i < len; ++i) {
        if ((byte(pos + i) & 0xC0) != 0x80) {
            ++pos;
            return std::nullopt;
        }
        value = (value << 6) | (byte(pos + i) & 0x3F);
    }
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        ++pos;
        return std::nullopt;
    }
    pos += len;
    return value;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool seen = false;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t at = pos;
        const auto c = next_scalar(text, pos);
        if (c && is_white_space(*c)) continue;
        if (!seen) begin = at;
        seen = true;
        // Moves only past scalars other than white space, so trailing space is left out while
        // inner space and ill-formed bytes stay.
        end = pos;
    }
    return seen ? text.substr(begin, end - begin) : std::string_view{};
}

}  // namespace room::detail
