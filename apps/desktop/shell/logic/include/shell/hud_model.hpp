// What the on-screen confirmation says for each message, how long it stays,
// the page address its window is first made with, and where it sits.
// A message is two bytes: kind 0 processing switched (1 on, 0 off), kind 1
// the microphone level (1 quiet, else loud), kind 2 and above the call app.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>

#include "controller/status/processing_state.hpp"

namespace hud {

inline constexpr int kWidth = 280;
inline constexpr int kHeight = 76;
// Below the top of the work area, logical pixels.
inline constexpr double kTopOffset = 56;

// The payload of "hud-show".
struct HudShow {
    bool on = false;
    std::string text;
    std::string warn;
    // {"on":…,"text":…,"warn":…}, keys in this order.
    std::string to_json() const;
    friend bool operator==(const HudShow&, const HudShow&) = default;
};

HudShow message(std::uint8_t kind, std::uint8_t value);

// 1.2 s for a processing switch, 3 s for every warning.
std::chrono::milliseconds display_time(std::uint8_t kind);

// "index.html?view=hud&on={}&warn={}" for the window's first message.
std::string page_address(std::uint8_t kind, std::uint8_t value);

// A mode change is confirmed only when it switches between off and on.
bool mode_change_shows(processing::ProcessingMode old_mode, processing::ProcessingMode new_mode);

struct Position {
    long left = 0;
    long top = 0;
};
// Centred in the work area (physical pixels), 56 logical pixels below its
// top, with the monitor's scale factor.
Position position(double x, double y, double width, double scale);

}  // namespace hud
