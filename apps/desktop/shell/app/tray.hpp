// The tray icon and its menu: made once from the controller's first
// snapshot, made again completely from every later one. Main thread only,
// except `report_tray_failure`.
#pragma once
#include <expected>
#include <string>

#include "controller/core/event_sink.hpp"

namespace app {

std::expected<void, std::string> create_tray(const controller::TrayState& state);
// Brings the icon, texts, menu and the main window's title up to date; does
// nothing before the tray exists.
void refresh_tray(const controller::TrayState& state);

// Shows the main window, then asks its page to open the setup guide.
void open_setup_guide();

// A failed menu action: a line on standard error and an error dialog that
// does not wait. Any thread.
void report_tray_failure(const std::string& text);

}  // namespace app
