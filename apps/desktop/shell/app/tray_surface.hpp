// The tray's two surfaces behind one face: a StatusNotifierItem on the
// session bus (menu through dbusmenu) for panels that host one, and the
// XEmbed status icon for trays that do not. Both show the same view and hand
// clicks to the menu handler and the popover. Main thread only.
#pragma once
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

#include "app/tray_icon_image.hpp"
#include "shell/tray_model.hpp"

namespace app {

struct TrayView {
    std::vector<tray::MenuItem> menu;
    tray::TrayIconKind kind = tray::TrayIconKind::Idle;
    IconImage image;
    std::string tooltip;
    std::string label;  // the accessibility label
};

class TraySurface {
public:
    virtual ~TraySurface() = default;
    virtual void show(const TrayView& view) = 0;
    virtual void hide() = 0;
};

std::unique_ptr<TraySurface> make_status_notifier_item(GDBusConnection* bus);
std::unique_ptr<TraySurface> make_status_icon();

// A GTK menu of the model whose items call the menu handler (floating).
GtkWidget* gtk_menu_of(const std::vector<tray::MenuItem>& items);

// The menu handler: the clicked item's identifier (tray_actions.cpp).
void handle_menu_event(std::string_view id);

}  // namespace app
