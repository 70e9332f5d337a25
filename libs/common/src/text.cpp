/*
 * Handles UTF-8 text through ICU, and escapes and number texts without it. Case mapping and
 * normalization convert to ICU's UTF-16 string and back, while trimming, counting, cutting and
 * decoding share one walk that gives a callback each scalar value with its byte range. The walk
 * shows an ill-formed sequence as U+FFFD, but trimming and cutting return views of the original
 * bytes. Those views point into the caller's text and must not outlive it.
 */
#include "vlmx/text.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <fmt/format.h>
#include <charconv>

namespace vlmx {

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (char c : text) {
        // Plain char may be signed, which would make UTF-8 bytes above 0x7f negative and pass the
        // `< 0x20` test; as unsigned they are copied unchanged.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    out += fmt::format("\\u{:04x}", byte);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
    return out;
}

namespace {

std::string recased(std::string_view utf8, bool upper) {
    icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())));
    // The whole string is mapped at once, since the result can differ in length and a letter's
    // form can depend on its neighbours.
    if (upper) {
        text.toUpper();
    } else {
        text.toLower();
    }
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace

std::string to_lower(std::string_view utf8) { return recased(utf8, false); }

std::string to_upper(std::string_view utf8) { return recased(utf8, true); }

namespace {

// Byte offsets and scalar values of UTF-8 text, in order.
template <typename F>
void for_each_scalar(std::string_view utf8, F&& visit) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(utf8.data());
    const auto length = static_cast<std::int32_t>(utf8.size());
    std::int32_t i = 0;
    while (i < length) {
        const std::int32_t start = i;
        UChar32 c = 0;
        // Moves `i` past the sequence and makes `c` negative when it is ill-formed.
        U8_NEXT(s, i, length, c);
        if (c < 0) c = 0xFFFD;
        // The callback gets the first byte's offset, the offset after the last byte and the value;
        // answering false ends the walk.
        if (!visit(static_cast<std::size_t>(start), static_cast<std::size_t>(i), static_cast<char32_t>(c)))
            return;
    }
}

}  // namespace

std::string_view trim_white_space(std::string_view utf8) {
    // Stays at the end when there is nothing but white space, so that substr() gives an empty
    // view.
    std::size_t begin = utf8.size();
    for_each_scalar(utf8, [&](std::size_t start, std::size_t, char32_t c) {
        if (u_isUWhiteSpace(static_cast<UChar32>(c))) return true;
        begin = start;
        return false;
    });
    return trim_white_space_end(utf8.substr(begin));
}

std::string_view trim_white_space_end(std::string_view utf8) {
    std::size_t end = 0;
    for_each_scalar(utf8, [&](std::size_t, std::size_t next, char32_t c) {
        // Moves past each character that is not white space, so inner spaces survive: "a b  " ends
        // at 3.
        if (!u_isUWhiteSpace(static_cast<UChar32>(c))) end = next;
        return true;
    });
    return utf8.substr(0, end);
}

std::size_t scalar_count(std::string_view utf8) {
    std::size_t count = 0;
    // The comma makes the callback answer true, so the walk runs to the end.
    for_each_scalar(utf8, [&](std::size_t, std::size_t, char32_t) { return ++count, true; });
    return count;
}

std::string_view scalar_prefix(std::string_view utf8, std::size_t count) {
    std::size_t end = 0, seen = 0;
    for_each_scalar(utf8, [&](std::size_t, std::size_t next, char32_t) {
        // Tested before counting, so a count of 0 gives an empty view and a count beyond the text
        // gives all of it. For "aßb" and 2, `end` is 3, because "ß" takes two bytes.
        if (seen == count) return false;
        ++seen;
        end = next;
        return true;
    });
    return utf8.substr(0, end);
}

std::u32string decode_utf8(std::string_view utf8) {
    std::u32string out;
    // Each scalar value comes from at least one byte, so this is always enough room.
    out.reserve(utf8.size());
    for_each_scalar(utf8, [&](std::size_t, std::size_t, char32_t c) { return out.push_back(c), true; });
    return out;
}

std::string encode_utf8(std::u32string_view scalars) {
    std::string out;
    out.reserve(scalars.size());
    for (char32_t c : scalars) {
        std::uint8_t buffer[4];
        std::int32_t n = 0;
        UBool error = false;
        U8_APPEND(buffer, n, 4, static_cast<UChar32>(c), error);
        if (error) {
            // U+FFFD in UTF-8, put in for a surrogate or a value above U+10FFFF.
            out += "\xEF\xBF\xBD";
        } else {
            out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view text) {
    std::int32_t i = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

std::string to_nfc(std::string_view utf8) {
    UErrorCode status = U_ZERO_ERROR;
    // ICU owns this shared instance; it must not be deleted.
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    const icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())));
    // If ICU reports a failure, the text is given back without normalization.
    const icu::UnicodeString normal = U_SUCCESS(status) ? nfc->normalize(text, status) : text;
    std::string out;
    (U_SUCCESS(status) ? normal : text).toUTF8String(out);
    return out;
}

namespace {
template <typename Number>
std::string shortest_text(Number value) {
    char buffer[32];
    // Without a precision, to_chars writes the shortest text that reads back exactly. A double
    // needs at most 24 characters, so the buffer cannot run out.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}
}  // namespace

// Kept apart from double: 0.1f gives "0.1" here but would give "0.10000000149011612" once widened.
std::string shortest(float value) { return shortest_text(value); }
std::string shortest(double value) { return shortest_text(value); }

}  // namespace vlmx
