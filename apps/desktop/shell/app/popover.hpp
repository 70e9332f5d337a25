// The popover: the small panel "popover" that drops from the tray icon. It
// is made hidden at start-up, placed against the icon and shown on a click,
// hidden on a second click, on Escape or when it loses the focus. Main
// thread only.
#pragma once
#include <expected>
#include <string>

#include "shell/popover_place.hpp"

namespace app {

std::expected<void, std::string> create_popover();
// The tray icon's rectangle: logical (GDK) pixels, or physical ones as a
// StatusNotifierItem host reports them.
void toggle_popover(popover::Rect icon, bool logical);
void hide_popover();
// The popover's page has drawn itself since it was last shown. Main thread.
void popover_page_painted();

}  // namespace app
