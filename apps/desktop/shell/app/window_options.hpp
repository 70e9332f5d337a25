// The borderless, always-on-top look of the popover and the on-screen
// confirmation, set on a web-view window before it is first shown.
#pragma once
#include "app/app.hpp"

namespace app {

enum class OverlayKind {
    // Takes the focus when shown and hides when it loses it.
    Panel,
    // Never takes the focus, lets clicks through, on every workspace.
    Confirmation,
};

// Whether the screen can show transparent windows (a compositor runs).
bool screen_composited();

void make_overlay_window(WebWindow& win, OverlayKind kind);

}  // namespace app
