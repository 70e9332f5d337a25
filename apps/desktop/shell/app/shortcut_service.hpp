// The global shortcut on this desktop: key grabs through keybinder on X11
// (Super stands for Cmd); without an X display there are none. The one
// registration lives in `shortcut_registry()`.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "shell/shortcut.hpp"

namespace app {

// The key-grab text GTK can parse for a canonical shortcut, if any.
std::optional<std::string> accelerator_for(std::string_view canonical);

shortcut::Registry& shortcut_registry();

}  // namespace app
