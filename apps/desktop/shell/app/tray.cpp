// The tray: the view of a snapshot shown on the StatusNotifierItem while a
// watcher is on the session bus, and on the XEmbed status icon otherwise.
// The surface follows the watcher coming and going.
#include "app/tray.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <memory>

#include "app/app.hpp"
#include "app/tray_surface.hpp"

namespace app {

namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

// Both surfaces share one view, and at most one of them is meant to be visible at a time.
struct Tray {
    std::unique_ptr<TraySurface> item;         // none without a session bus
    std::unique_ptr<TraySurface> status_icon;  // made when first needed
    // Last known presence of the watcher, set first by a direct question and then by the two bus
    // callbacks.
    bool watcher = false;
    // Kept because the watcher callbacks carry no controller state: they show this stored view
    // again on the other surface.
    TrayView view;
};

// Empty until create_tray has finished, so the callbacks and refresh_tray test it before use.
std::unique_ptr<Tray>& the_tray() {
    static std::unique_ptr<Tray> tray;
    return tray;
}

bool dark_theme() {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return false;
    gboolean prefer_dark = FALSE;
    gchar* theme = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme,
                 nullptr);
    // Copied before g_free releases the property's string; a null theme name becomes an empty one.
    const std::string name = theme ? theme : "";
    g_free(theme);
    // The name counts too, since a theme called "Adwaita-dark" is dark even with the preference
    // flag off.
    return prefer_dark || name.find("dark") != std::string::npos || name.find("Dark") != std::string::npos;
}

std::optional<double> primary_scale() {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    if (!monitor) return std::nullopt;
    return gdk_monitor_get_scale_factor(monitor);
}

// The order matters: the image is drawn from the kind, and the label is made from the finished
// tooltip.
TrayView view_of(const controller::TrayState& state) {
    TrayView view;
    view.menu = tray::build_menu(state);
    view.kind = tray::icon_kind(state);
    view.image = draw_tray_icon(view.kind, tray::image_size(primary_scale()), glyph_colour(dark_theme()));
    view.tooltip = tray::tooltip(state);
    view.label = tray::accessibility_label(view.tooltip);
    return view;
}

void show_on_surface(Tray& tray) {
    if (tray.watcher && tray.item) {
        if (tray.status_icon) tray.status_icon->hide();
        tray.item->show(tray.view);
        return;
    }
    // Hiding also makes the item forget its registration, so it registers anew when the watcher
    // returns.
    if (tray.item) tray.item->hide();
    if (!tray.status_icon) tray.status_icon = make_status_icon();
    tray.status_icon->show(tray.view);
}

void on_watcher(GDBusConnection*, const char*, const char*, gpointer) {
    if (auto& tray = the_tray()) {
        tray->watcher = true;
        show_on_surface(*tray);
    }
}

void on_no_watcher(GDBusConnection*, const char*, gpointer) {
    if (auto& tray = the_tray()) {
        tray->watcher = false;
        show_on_surface(*tray);
    }
}

// Blocks for at most 2000 ms; a failed or late reply counts as no owner.
bool has_owner(GDBusConnection* bus, const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (!reply) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

}  // namespace

std::expected<void, std::string> create_tray(const controller::TrayState& state) {
    auto tray = std::make_unique<Tray>();
    tray->view = view_of(state);
    GError* error = nullptr;
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)) {
        tray->item = make_status_notifier_item(bus);
        // Asked at once so the first show picks the right surface; the watch below answers only
        // later, from the main loop.
        tray->watcher = has_owner(bus, kWatcher);
        g_bus_watch_name_on_connection(bus, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher,
                                       on_no_watcher, nullptr, nullptr);
        // The item took its own reference in its constructor, so this one can go.
        g_object_unref(bus);
    } else {
        // A missing session bus is not a failure: the item stays null and show_on_surface falls
        // back to the status icon.
        g_error_free(error);
    }
    show_on_surface(*tray);
    the_tray() = std::move(tray);
    return {};
}

void refresh_tray(const controller::TrayState& state) {
    auto& tray = the_tray();
    if (!tray) return;
    tray->view = view_of(state);
    show_on_surface(*tray);
    if (WebWindow* main = the_app().window(shell::kMainLabel))
        gtk_window_set_title(main->window, tray::window_title(state).c_str());
}

void open_setup_guide() {
    show_main_window();
    deliver_event("", "setup-open", "null");
}

void report_tray_failure(const std::string& text) {
    std::fputs(fmt::format("tray action failed: {}\n", text).c_str(), stderr);
    // The text is captured by value, because the caller's string may be gone when the main thread
    // gets to it.
    post_to_main([text] {
        // Passed through "%s" so that a percent sign in the message is not read as a format.
        GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_ERROR,
                                                   GTK_BUTTONS_OK, "%s", text.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), std::string(tray::kProductName).c_str());
        g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
        gtk_widget_show(dialog);
    });
}

}  // namespace app
