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

// Shows all of the window, or only its top-left pixel while its page has not
// drawn yet: until then the window would show its theme's background where
// the page belongs. One pixel rather than none, because a window that shows
// nothing counts as covered and WebKit holds back its frames as for a hidden
// one.
void show_whole(WebWindow& win, bool whole);

}  // namespace app
