/*
 * Builds the texts of JSON faults: what was found, what was expected, and numbers written in one
 * fixed style. Every rejection ends in fault, while the found_ functions only describe a value.
 * The number texts come from any_float_text, which leaves the placing of the decimal point to
 * layout.
 */
#include "json_fault.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "vlmx/text.hpp"

namespace session::json_detail {
namespace {

// Lays out the shortest scientific digits ("d.ddde±x") of a finite value.
std::string layout(std::string_view sci) {
    // The sign is set aside first, so the digit counts below cover digits only.
    std::string out;
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    const auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c != '.') digits.push_back(c);
    }
    int exponent = 0;
    const auto exp_text = sci.substr(e + 1);
    // from_chars accepts a minus but not a plus, so a leading plus is skipped by hand.
    std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0), exp_text.data() + exp_text.size(),
                    exponent);
    const int k = static_cast<int>(digits.size());
    const int point = exponent + 1;  // digits before the decimal point
    // Whole numbers: "1.5e+02" has digits "15" and point 3, so one zero is added and the text is
    // "150.0". The ".0" keeps it recognisable as a float. From 1e16 on, point is 17 and the
    // exponent form is used.
    if (point >= k && point <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(point - k), '0');
        out += ".0";
    } else if (point > 0 && point <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    } else if (point > -5 && point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else {
        out += digits.substr(0, 1);
        if (k > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += fmt::format("e{}", exponent);
    }
    return out;
}

// Keeps the value in its own type, as the shortest digits depend on it: 0.1f gives "0.1", but
// widened to double it would show the float's rounding error. NaN and infinity are answered first
// because layout needs an exponent to find.
template <typename T>
std::string any_float_text(T value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    return layout(std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer)));
}

}  // namespace

std::string float_text(float value) { return any_float_text(value); }
std::string float_text(double value) { return any_float_text(value); }

float to_f32(double value) {
    // Halfway between the largest float and the next power of two rounds
    // away (to even); a plain cast there would be undefined.
    constexpr double kOverflow = 0x1.ffffffp127;
    // NaN compares false with both bounds, so it needs its own test.
    if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
    if (value >= kOverflow) return std::numeric_limits<float>::infinity();
    if (value <= -kOverflow) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(value);
}

// Same wording as the overload for parsed JSON values below, so a fault reads alike from either
// source.
std::string found_text(const Number& number) {
    switch (number.kind) {
        case Number::Kind::Unsigned:
            return fmt::format("integer `{}`", number.u);
        case Number::Kind::Signed:
            return fmt::format("integer `{}`", number.i);
        case Number::Kind::Float:
            break;
    }
    return fmt::format("floating point `{}`", float_text(number.f));
}

std::string found_string(std::string_view text) { return "string " + vlmx::quoted(text); }

std::string found_text(const nlohmann::json& value) {
    using T = nlohmann::json::value_t;
    switch (value.type()) {
        case T::null:
        case T::discarded:
            return "null";
        case T::boolean:
            return fmt::format("boolean `{}`", value.get<bool>());
        // Read as unsigned, since values above the signed 64-bit maximum would not fit the other
        // type.
        case T::number_unsigned:
            return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case T::number_integer:
            return fmt::format("integer `{}`", value.get<std::int64_t>());
        case T::number_float:
            return fmt::format("floating point `{}`", float_text(value.get<double>()));
        case T::string:
            return found_string(value.get_ref<const std::string&>());
        case T::array:
        case T::binary:
            return "sequence";
        case T::object:
            return "map";
    }
    return "null";
}

void invalid_type(std::string_view found, std::string_view expected) {
    fault(fmt::format("invalid type: {}, expected {}", found, expected));
}

// Three words give "one of `a`, `b`, `c`"; one or two read as plain prose.
std::string variant_list(std::span<const std::string_view> words) {
    if (words.size() == 1) return fmt::format("`{}`", words[0]);
    if (words.size() == 2) return fmt::format("`{}` or `{}`", words[0], words[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", words[i]);
    }
    return out;
}

void unknown_variant(std::string_view text, std::span<const std::string_view> words) {
    fault(fmt::format("unknown variant `{}`, expected {}", text, variant_list(words)));
}

// The match is exact, including case, and the position is the result, so the order of words must
// fit what the caller does with the index.
std::size_t variant_index(std::string_view text, std::span<const std::string_view> words) {
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i] == text) return i;
    }
    // No return follows, so this relies on unknown_variant, and through it fault, not coming back.
    unknown_variant(text, words);
}

}  // namespace session::json_detail
