// Counts on the command line of a probe program.
#pragma once
#include <optional>
#include <string_view>

namespace bench_common {

// A count from 1 to `max` written in plain digits (at most four), or nothing.
inline std::optional<unsigned> small_number(std::string_view text, unsigned max) {
    if (text.empty() || text.size() > 4) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > max) return std::nullopt;
    return value;
}

}  // namespace bench_common
