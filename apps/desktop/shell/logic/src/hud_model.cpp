/*
 * Maps the two message bytes to text, duration, first page address and window position. The
 * payload and the address both come from message(), so the page sees the same state whichever way
 * it gets it.
 */
#include "shell/hud_model.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "shell/popover_place.hpp"

namespace hud {

std::string HudShow::to_json() const {
    // Doubled braces print as single ones. The texts go through the JSON library for their quotes
    // and escapes, while fmt already prints a bool as true or false.
    return fmt::format("{{\"on\":{},\"text\":{},\"warn\":{}}}", on, nlohmann::json(text).dump(),
                       nlohmann::json(warn).dump());
}

HudShow message(std::uint8_t kind, std::uint8_t value) {
    if (kind == 0)
        return value != 0 ? HudShow{true, "Noise removal on", ""} : HudShow{false, "Noise removal off", ""};
    // A cleared warning gives an empty message, with no text and no warn word.
    if (value == 0) return HudShow{};
    if (kind == 1)
        return value == 1 ? HudShow{false, "Mic too quiet", "quiet"} : HudShow{false, "Mic too loud", "loud"};
    return HudShow{false, "Your call app can’t hear you", "call"};
}

std::chrono::milliseconds display_time(std::uint8_t kind) {
    return kind == 0 ? std::chrono::milliseconds(1200) : std::chrono::milliseconds(3000);
}

std::string page_address(std::uint8_t kind, std::uint8_t value) {
    const HudShow shown = message(kind, value);
    return fmt::format("index.html?view=hud&on={}&warn={}", shown.on ? 1 : 0, shown.warn);
}

bool mode_change_shows(processing::ProcessingMode old_mode, processing::ProcessingMode new_mode) {
    using processing::ProcessingMode;
    return (old_mode == ProcessingMode::Off) != (new_mode == ProcessingMode::Off);
}

Position position(double x, double y, double width, double scale) {
    // On a 3840-pixel-wide area at x 0 and scale 2, left is (3840 - 560) / 2 = 1640.
    return Position{.left = popover::round_pixel(x + (width - kWidth * scale) / 2),
                    .top = popover::round_pixel(y + kTopOffset * scale)};
}

}  // namespace hud
