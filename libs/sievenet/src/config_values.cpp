/*
 * Turns configuration text into numbers and reports failures as message text. Both parsers need
 * the whole text to be a number, with no blanks around it and at most one leading sign. They
 * differ at the range ends: an integer that does not fit is an error, while a float becomes
 * infinity or zero.
 */
#include "config_values.hpp"

#include <charconv>
#include <limits>

namespace sievenet::runner::detail {

std::expected<std::size_t, std::string> parse_unsigned(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::unexpected("cannot parse integer from empty string");
    }
    std::size_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::unexpected("invalid digit found in string");
        }
        const auto digit = static_cast<std::size_t>(c - '0');
        // Tests value * 10 + digit against the maximum without computing it, since unsigned
        // arithmetic would wrap silently.
        if (value > (std::numeric_limits<std::size_t>::max() - digit) / 10) {
            return std::unexpected("number too large to fit in target type");
        }
        value = value * 10 + digit;
    }
    return value;
}

std::expected<float, std::string> parse_float(std::string_view text) {
    if (text.empty()) {
        return std::unexpected("cannot parse float from empty string");
    }
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    float value = 0.0f;
    // from_chars takes a minus sign itself, so a second sign, as in "+-1", has to be ruled out
    // separately below.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Out-of-range texts still name a number: they become zero or infinity.
    const bool whole =
        end == text.data() + text.size() && !text.empty() && text.front() != '+' && text.front() != '-';
    if (!whole || (ec != std::errc{} && ec != std::errc::result_out_of_range)) {
        return std::unexpected("invalid float literal");
    }
    if (ec == std::errc::result_out_of_range) {
        // from_chars leaves the value untouched; decide from the exponent sign.
        const bool tiny =
            text.find("e-") != std::string_view::npos || text.find("E-") != std::string_view::npos;
        // 1e-50 becomes 0 and 1e50 infinity; the sign is applied afterwards.
        value = tiny ? 0.0f : std::numeric_limits<float>::infinity();
    }
    return negative ? -value : value;
}

}  // namespace sievenet::runner::detail
