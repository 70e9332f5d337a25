#include "app/window_options.hpp"

namespace app {

bool screen_composited() {
    GdkScreen* screen = gdk_screen_get_default();
    return screen && gdk_screen_is_composited(screen) && gdk_screen_get_rgba_visual(screen);
}

void show_whole(WebWindow& win, bool whole) {
    const cairo_rectangle_int_t corner{0, 0, 1, 1};
    cairo_region_t* shape = whole ? nullptr : cairo_region_create_rectangle(&corner);
    gtk_widget_shape_combine_region(GTK_WIDGET(win.window), shape);
    if (shape) cairo_region_destroy(shape);
}

void make_overlay_window(WebWindow& win, OverlayKind kind) {
    GtkWindow* window = win.window;
    GtkWidget* widget = GTK_WIDGET(window);
    gtk_window_set_decorated(window, FALSE);
    gtk_window_set_keep_above(window, TRUE);
    gtk_window_set_skip_taskbar_hint(window, TRUE);
    gtk_window_set_skip_pager_hint(window, TRUE);
    gtk_window_set_position(window, GTK_WIN_POS_NONE);
    gtk_window_set_focus_on_map(window, FALSE);
    // Without a compositor a transparent window shows black: the page then
    // draws its panel edge to edge instead.
    if (screen_composited()) {
        gtk_widget_set_visual(widget, gdk_screen_get_rgba_visual(gdk_screen_get_default()));
        gtk_widget_set_app_paintable(widget, TRUE);
        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(win.view, &clear);
    } else if (kind == OverlayKind::Confirmation) {
        // The pill's own colour around it, rather than a white box.
        const GdkRGBA pill{0x1c / 255.0, 0x1c / 255.0, 0x20 / 255.0, 1};
        webkit_web_view_set_background_color(win.view, &pill);
    }
    // Fixed width (and, for the confirmation, height) without a frame to
    // drag. The panel's height follows its page, so GTK's own
    // non-resizable mode (which sizes to the view's natural size) is not
    // used.
    int width = 0;
    int height = 0;
    gtk_window_get_default_size(window, &width, &height);
    GdkGeometry fixed{};
    fixed.min_width = fixed.max_width = width;
    fixed.min_height = kind == OverlayKind::Panel ? 1 : height;
    fixed.max_height = kind == OverlayKind::Panel ? 4096 : height;
    gtk_window_set_geometry_hints(window, nullptr, &fixed,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    if (kind == OverlayKind::Panel) {
        gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_UTILITY);
        gtk_window_set_role(window, "popover");
        return;
    }
    gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    gtk_window_set_role(window, "hud");
    gtk_window_set_accept_focus(window, FALSE);
    gtk_window_stick(window);
    // An empty input shape: clicks reach whatever lies below.
    cairo_region_t* nothing = cairo_region_create();
    gtk_widget_input_shape_combine_region(widget, nothing);
    cairo_region_destroy(nothing);
}

}  // namespace app
