/*
 * Computes the popover's place from the icon and screen rectangles. placement() shrinks the window
 * to its visible panel, lets place() position that, then adds the margins back; logical sizes are
 * multiplied by the scale on the way in, and the anchor is divided by it on the way out.
 */
#include "shell/popover_place.hpp"

#include <algorithm>
#include <cmath>

namespace popover {

namespace {

// `wanted` clamped to [low, high]; an empty range gives its lower end.
double clamp_or_low(double wanted, double low, double high) {
    // std::clamp is undefined when the bounds are reversed, which happens when the panel is larger
    // than the screen allows.
    if (high < low) return low;
    return std::clamp(wanted, low, high);
}

}  // namespace

Margins panel_margins(bool native) {
    if (!native) return {};
    return Margins{.left = 24, .right = 24, .top = 14, .bottom = 32};
}

Point place(Rect a, Rect s, double w, double h, double m) {
    const double x = clamp_or_low(a.x + a.width / 2 - w / 2, s.x + m, s.x + s.width - w - m);
    const bool icon_above_centre = a.y + a.height / 2 < s.y + s.height / 2;
    const double wanted_y = icon_above_centre ? a.y + a.height + m : a.y - h - m;
    const double y = clamp_or_low(wanted_y, s.y + m, s.y + s.height - h - m);
    return {x, y};
}

long round_pixel(double value) { return std::lround(value); }

Placement placement(Rect icon, Rect screen, double outer_width, double outer_height, double scale,
                    const Margins& margins) {
    const double panel_width = outer_width - (margins.left + margins.right) * scale;
    const double panel_height = outer_height - (margins.top + margins.bottom) * scale;
    const Point at = place(icon, screen, panel_width, panel_height, kScreenMargin * scale);
    const double left = at.x - margins.left * scale;
    const double top = at.y - margins.top * scale;
    // Uses the clamped left edge, so the arrow still points at the icon when the panel was pushed
    // sideways. With scale 1, icon centre 1012 and left 828, the anchor is 184, the middle of the
    // 368-wide window.
    const double anchor = (icon.x + icon.width / 2 - left) / scale;
    return Placement{.window_x = round_pixel(left),
                     .window_y = round_pixel(top),
                     .anchor = std::clamp(anchor, kAnchorMin, kAnchorMax)};
}

bool click_follows_blur(std::optional<std::chrono::steady_clock::time_point> last_blur_hide,
                        std::chrono::steady_clock::time_point now) {
    if (!last_blur_hide) return false;
    // Exactly 300 ms already counts as a new click.
    return now < *last_blur_hide || now - *last_blur_hide < std::chrono::milliseconds(300);
}

}  // namespace popover
