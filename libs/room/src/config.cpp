/*
 * Checks a room configuration and reports the first rule it breaks as a Config error.
 */
#include "room/config.hpp"

#include <fmt/format.h>

namespace room::config {

std::expected<void, error::Error> RoomConfig::validate(const RoomConfig& c) {
    const auto fail = [](std::string text) {
        return std::unexpected(error::Error(error::Config{std::move(text)}));
    };
    if (c.sample_rate != 16000 && c.sample_rate != 32000 && c.sample_rate != 48000) {
        return fail(fmt::format("sample rate {} is not 16000, 32000 or 48000", c.sample_rate));
    }
    // Written so that NaN fails each comparison.
    if (!(c.jitter_target_ms >= 10.0f && c.jitter_target_ms <= c.jitter_max_ms)) {
        // Also reached when the maximum is below 10 ms, because no target can then meet both
        // bounds.
        return fail("jitter target must be at least 10 ms and not above the maximum");
    }
    // Both ends are allowed: 0 and 500 pass.
    if (!(c.reference_lead_ms >= 0.0f && c.reference_lead_ms <= 500.0f))
        return fail("reference lead is 0..500 ms");
    return {};
}

}  // namespace room::config
