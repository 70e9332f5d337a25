// Where the popover panel opens against the tray icon, and the rule that a
// tray click right after the panel lost focus does not reopen it. Plain
// arithmetic in physical pixels, y growing downwards.
#pragma once
#include <chrono>
#include <optional>

namespace popover {

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

struct Point {
    double x = 0;
    double y = 0;
};

// The window's inner size in logical pixels, as created.
inline constexpr int kWidth = 368;
inline constexpr int kHeight = 300;
// The panel keeps this far (logical) from the screen's edges.
inline constexpr double kScreenMargin = 8;
// The arrow's position stays within this far of the window's sides.
inline constexpr double kAnchorMin = 46;
inline constexpr double kAnchorMax = kWidth - 46;

// The transparent margin the page draws around the panel (logical pixels).
// One rule for both sides: the page pads its native style by exactly these,
// and the shell takes them off the window to find the panel. Without the
// native style (no compositor to show transparency) there is none.
struct Margins {
    double left = 0;
    double right = 0;
    double top = 0;
    double bottom = 0;
};
Margins panel_margins(bool native);

// The panel's top-left point: centred on the icon, below it when the icon
// lies in the screen's upper half and above it otherwise, kept `margin`
// inside the screen (at its left/top edge when the screen is too small).
Point place(Rect icon, Rect screen, double panel_width, double panel_height, double margin);

// Nearest whole pixel, halves away from zero.
long round_pixel(double value);

struct Placement {
    long window_x = 0;
    long window_y = 0;
    // From the window's left edge to the icon's centre, logical pixels.
    double anchor = 0;
};

// The window's top-left corner and the arrow's position for an icon and a
// screen (physical), the window's outer size (physical) and scale factor.
Placement placement(Rect icon, Rect screen, double outer_width, double outer_height, double scale,
                    const Margins& margins);

// A click within 300 ms of a focus-loss hide is the click that took the
// focus away: it must not reopen the panel (nor a clock that went back).
bool click_follows_blur(std::optional<std::chrono::steady_clock::time_point> last_blur_hide,
                        std::chrono::steady_clock::time_point now);

}  // namespace popover
