// The login item as an XDG autostart entry,
// "$XDG_CONFIG_HOME/autostart/com.vellumix.app.desktop": the desktop starts
// the program with "--autostart" at login. The item is on when the entry
// exists and does not say "Hidden=true". No state and no lock of its own.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "services/prefs.hpp"

namespace login {

inline constexpr std::string_view entry_file_name = "com.vellumix.app.desktop";

// The per-user configuration folder of the XDG base directories: an absolute
// $XDG_CONFIG_HOME, else $HOME/.config; none without either.
std::optional<std::filesystem::path> user_config_home();

// The entry's text for `program`, started with "--autostart".
std::string desktop_entry(const std::filesystem::path& program);

// One argument of an entry's Exec line, quoted and escaped as desktop
// entries require.
std::string exec_argument(std::string_view argument);

// Whether an entry's text leaves the item on (no "Hidden=true" in its
// "[Desktop Entry]" group).
bool entry_enabled(std::string_view text);

class PluginLoginItems final : public prefs::LoginItems {
public:
    // The entry under `config_home` (none: every call fails) starting `program`.
    PluginLoginItems(std::optional<std::filesystem::path> config_home, std::filesystem::path program);

    // For the running program, under the user's configuration folder.
    static PluginLoginItems for_this_program();

    std::expected<bool, std::string> is_enabled() override;
    prefs::Result set_enabled(bool enabled) override;

private:
    std::optional<std::filesystem::path> entry_;
    std::filesystem::path program_;
};

}  // namespace login
