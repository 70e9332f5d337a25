// What the tray shows, derived from one TrayState snapshot: the icon kind,
// the texts (tooltip, accessibility label, window title, status line) and
// the menu model with its item identifiers, and what a clicked identifier
// asks for. Plain functions; the tray surfaces draw them.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "controller/core/event_sink.hpp"

namespace tray {

inline constexpr std::string_view kProductName = "Vellumix";
inline constexpr std::string_view kTrayId = "main";

enum class TrayIconKind : std::uint8_t {
    Idle = 0,
    Running = 1,
    Muted = 2,
    Recording = 3,
    Reconnecting = 4,
    Waiting = 5,
    Off = 6,
    Attention = 7,
};

TrayIconKind icon_kind(const controller::TrayState& state);
// The two coloured kinds keep their colour; every other one follows the
// panel's glyph colour.
bool is_template(TrayIconKind kind);
// 44 when there is no primary monitor (or it could not be asked) or its
// scale factor is 1.5 or more; else 22.
int image_size(std::optional<double> primary_scale);

std::string state_description(const controller::TrayState& state);
std::string tooltip(const controller::TrayState& state);
// The tooltip on one line: line breaks become ", ".
std::string accessibility_label(std::string_view tooltip);
std::string window_title(const controller::TrayState& state);
std::string status_line(const controller::TrayState& state);

struct MenuItem {
    enum class Kind : std::uint8_t { Item, Check, Separator, Submenu };
    Kind kind = Kind::Item;
    std::string id;
    std::string label;
    bool enabled = true;
    bool checked = false;
    // A canonical shortcut text ("Alt+Cmd+M"); the surface drops one it
    // cannot show.
    std::string key_equivalent;
    std::vector<MenuItem> children;
};

std::vector<MenuItem> build_menu(const controller::TrayState& state);
MenuItem quality_submenu(const processing::ProcessingState& processing);

// What a clicked menu identifier asks for.
namespace action {
struct Show {};
struct Quit {};
struct Setup {};
struct Toggle {};
struct Mute {};
struct ProcToggle {};
struct Mode {
    processing::ProcessingMode mode;
};
struct Quality {
    processing::Quality quality;
};
struct Preset {
    std::string name;
};
}  // namespace action
using MenuAction = std::variant<action::Show, action::Quit, action::Setup, action::Toggle, action::Mute,
                                action::ProcToggle, action::Mode, action::Quality, action::Preset>;

// None for an identifier that is not in the menu's table.
std::optional<MenuAction> menu_action(std::string_view id);

}  // namespace tray
