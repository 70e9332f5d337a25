// The tray as an XEmbed status icon, for trays without a StatusNotifierItem
// watcher: a left click opens the popover at the icon, a right click the
// menu.
#include "app/popover.hpp"
#include "app/tray_surface.hpp"

namespace app {

namespace {

// GtkStatusIcon is deprecated in GTK 3 but is the only way to reach XEmbed
// trays.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

class StatusIcon final : public TraySurface {
public:
    // The icon starts hidden and stays so until the first show(). Both handlers get this object as
    // their data, though only on_popup uses it.
    StatusIcon() {
        icon_ = gtk_status_icon_new();
        gtk_status_icon_set_name(icon_, "vellumix");
        gtk_status_icon_set_visible(icon_, FALSE);
        g_signal_connect(icon_, "button-release-event", G_CALLBACK(&StatusIcon::on_release), this);
        g_signal_connect(icon_, "popup-menu", G_CALLBACK(&StatusIcon::on_popup), this);
    }
    ~StatusIcon() override {
        if (menu_) gtk_widget_destroy(menu_);
        g_object_unref(icon_);
    }

    void show(const TrayView& view) override {
        // The view is kept, not just shown, because on_popup later builds the menu from it.
        view_ = view;
        GdkPixbuf* pixbuf = view_.image.pixbuf();
        gtk_status_icon_set_from_pixbuf(icon_, pixbuf);
        // The status icon holds its own reference to the pixbuf, so the one obtained here is given
        // back.
        g_object_unref(pixbuf);
        gtk_status_icon_set_tooltip_text(icon_, view_.tooltip.c_str());
        gtk_status_icon_set_title(icon_, view_.label.c_str());
        gtk_status_icon_set_visible(icon_, TRUE);
    }
    void hide() override { gtk_status_icon_set_visible(icon_, FALSE); }

private:
    static gboolean on_release(GtkStatusIcon* icon, GdkEventButton* event, gpointer) {
        if (event->button != 1 || event->type != GDK_BUTTON_RELEASE) return FALSE;
        GdkRectangle area{};
        // The popover is placed against the icon's rectangle when the tray can report it.
        // Otherwise the click's own screen position stands in as a rectangle of no size, for
        // example 1200, 8, 0, 0.
        if (gtk_status_icon_get_geometry(icon, nullptr, &area, nullptr)) {
            toggle_popover(popover::Rect{static_cast<double>(area.x), static_cast<double>(area.y),
                                         static_cast<double>(area.width), static_cast<double>(area.height)},
                           true);
        } else {
            toggle_popover(popover::Rect{event->x_root, event->y_root, 0, 0}, true);
        }
        return TRUE;
    }

    static void on_popup(GtkStatusIcon*, guint, guint, gpointer self) {
        auto* me = static_cast<StatusIcon*>(self);
        // The menu is built anew at each popup, so it follows the last view shown. The previous
        // one is destroyed here and not when it closes; the destructor takes care of the last.
        if (me->menu_) gtk_widget_destroy(me->menu_);
        me->menu_ = gtk_menu_of(me->view_.menu);
        gtk_menu_popup_at_pointer(GTK_MENU(me->menu_), nullptr);
    }

    GtkStatusIcon* icon_ = nullptr;
    GtkWidget* menu_ = nullptr;
    TrayView view_;
};

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace

std::unique_ptr<TraySurface> make_status_icon() { return std::make_unique<StatusIcon>(); }

}  // namespace app
