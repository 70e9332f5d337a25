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

// Full Unicode upper-casing of UTF-8 text ("ß" becomes "SS").
std::string to_upper(std::string_view utf8);

// `text` without the characters of the Unicode White_Space property at both ends.
std::string_view trim_white_space(std::string_view utf8);
std::string_view trim_white_space_end(std::string_view utf8);

// Number of Unicode scalar values in UTF-8 text.
std::size_t scalar_count(std::string_view utf8);

// The first `count` scalar values of UTF-8 text.
std::string_view scalar_prefix(std::string_view utf8, std::size_t count);

// U+0000..U+001F and U+007F..U+009F.
inline bool is_control_scalar(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The invisible characters that reorder text (Unicode's Bidi_Control) and the
// byte-order mark U+FEFF: a name holding one can look like another name.
inline bool is_invisible_format_scalar(char32_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

// Decodes UTF-8 into scalar values; invalid bytes become U+FFFD.
std::u32string decode_utf8(std::string_view utf8);
std::string encode_utf8(std::u32string_view scalars);

// Well-formed UTF-8: no stray or missing continuation bytes, no overlong
// forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Unicode Normalization Form C of valid UTF-8 text, so that the composed and
// the decomposed spelling of one word are the same bytes.
std::string to_nfc(std::string_view utf8);

// The shortest text that reads back as the same single-precision value.
std::string shortest(float value);
// The shortest text that reads back as the same double-precision value.
std::string shortest(double value);

}  // namespace vlmx
