/*
 * Runs one panel window through repeated openings. create_popover makes it hidden, and
 * toggle_popover either hides it or places it by the icon, shrinks it to a pixel, shows it and
 * sends it the current state. The full panel appears through reveal, called by
 * popover_page_painted or by a timer, whichever comes first. Losing the focus hides the panel and
 * records the time, which toggle_popover checks before it opens again.
 */
#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "app/app.hpp"
#include "app/popover.hpp"
#include "app/window_options.hpp"

namespace app {

namespace {

// When the panel was last hidden because it lost the focus; only ever set.
std::mutex g_blur_mutex;
// Empty until the first focus loss. It is taken from the steady clock, so a change of the system
// time cannot distort the comparison in toggle_popover.
std::optional<std::chrono::steady_clock::time_point> g_last_blur_hide;

// Whether the page draws its native style (a transparent margin around the
// panel): only where the screen can show transparency. The address tells
// the page, so both sides follow the one rule.
bool g_native = false;

// Each opening shows only a pixel of the panel until its page, fitted and
// drawn, says so (or a moment has passed, should it never say it).
constexpr guint kRevealLimitMs = 400;
// The pending timer's source id; 0 means that none is pending.
guint g_reveal_limit = 0;

void reveal() {
    if (g_reveal_limit) g_source_remove(std::exchange(g_reveal_limit, 0));
    if (WebWindow* win = the_app().window(shell::kPopoverLabel)) show_whole(*win, true);
}

// Hiding the panel by other means can also end in a focus loss. The visibility check leaves such a
// case unrecorded, so the next click on the icon is not mistaken for one that follows a blur.
// FALSE lets GTK's own focus handling go on.
gboolean on_focus_out(GtkWidget* widget, GdkEventFocus*, gpointer) {
    if (!gtk_widget_get_visible(widget)) return FALSE;
    {
        const std::lock_guard lock(g_blur_mutex);
        g_last_blur_hide = std::chrono::steady_clock::now();
    }
    gtk_widget_hide(widget);
    return FALSE;
}

// Picks the monitor by the icon's centre, falling back to the primary one. With neither, the
// result is empty and toggle_popover shows the panel without moving it.
std::optional<popover::Rect> screen_of(GdkDisplay* display, popover::Point centre_logical) {
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, static_cast<int>(centre_logical.x),
                                                           static_cast<int>(centre_logical.y));
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) return std::nullopt;
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    return popover::Rect{static_cast<double>(area.x), static_cast<double>(area.y),
                         static_cast<double>(area.width), static_cast<double>(area.height)};
}

// The controller is set only at the end of set_up, so an opening before that sends nothing.
void send_fresh_state(WebWindow& win) {
    const auto& controller = the_app().controller;
    if (!controller) return;
    controller->poke_monitor();
    deliver_event(win.label, "app-state", controller->app_state().to_json());
    deliver_event(win.label, "engine-status", controller->status_event().to_json());
}

}  // namespace

std::expected<void, std::string> create_popover() {
    // Must be settled before the address is built; toggle_popover later takes the panel's margins
    // from the same flag.
    g_native = screen_composited();
    const std::string address = g_native ? "index.html?view=popover&native=1" : "index.html?view=popover";
    // The minimum of 1 by 1 leaves the window free to become smaller than its starting size.
    WebWindow& win = create_web_window(std::string(shell::kPopoverLabel), address, "Vellumix",
                                       popover::kWidth, popover::kHeight, 1, 1);
    make_overlay_window(win, OverlayKind::Panel);
    g_signal_connect(win.window, "focus-out-event", G_CALLBACK(on_focus_out), nullptr);
    return {};
}

void toggle_popover(popover::Rect icon, bool logical) {
    WebWindow* win = the_app().window(shell::kPopoverLabel);
    if (!win) return;
    GtkWidget* widget = GTK_WIDGET(win->window);
    if (gtk_widget_get_visible(widget)) {
        gtk_widget_hide(widget);
        return;
    }
    {
        const std::lock_guard lock(g_blur_mutex);
        // A click on the icon can first take the focus from an open panel, which hides it. Without
        // this check the same click would find it hidden and open it again instead of closing it.
        if (popover::click_follows_blur(g_last_blur_hide, std::chrono::steady_clock::now())) return;
    }
    // The placement works in physical pixels; GDK speaks logical ones.
    const double s = gtk_widget_get_scale_factor(widget);
    // At scale 2 a logical icon at x 100, 24 wide, becomes x 200, 48 wide; the centre below is
    // then (200 + 24) / 2 = 112, logical again for the monitor lookup.
    if (logical) icon = {icon.x * s, icon.y * s, icon.width * s, icon.height * s};
    GdkDisplay* display = gtk_widget_get_display(widget);
    const popover::Point centre{(icon.x + icon.width / 2) / s, (icon.y + icon.height / 2) / s};
    if (auto screen = screen_of(display, centre)) {
        const popover::Rect physical{screen->x * s, screen->y * s, screen->width * s, screen->height * s};
        int width = 0;
        int height = 0;
        gtk_window_get_size(win->window, &width, &height);
        // A window that has no usable size yet is placed by its default one.
        if (width <= 0 || height <= 0) {
            width = popover::kWidth;
            height = popover::kHeight;
        }
        const auto at =
            popover::placement(icon, physical, width * s, height * s, s, popover::panel_margins(g_native));
        gtk_window_move(win->window,
                        static_cast<int>(popover::round_pixel(static_cast<double>(at.window_x) / s)),
                        static_cast<int>(popover::round_pixel(static_cast<double>(at.window_y) / s)));
        deliver_event(win->label, "popover-anchor", fmt::format("{}", at.anchor));
    }
    // Shrinks the panel before it is shown, so that the drawing of an earlier opening is not seen
    // at full size.
    show_whole(*win, false);
    if (!g_reveal_limit) {
        g_reveal_limit = g_timeout_add(
            kRevealLimitMs,
            [](gpointer) -> gboolean {
                // Cleared first, because this source ends by its return value and reveal must not
                // remove it as well.
                g_reveal_limit = 0;
                reveal();
                return G_SOURCE_REMOVE;
            },
            nullptr);
    }
    gtk_widget_show(widget);
    gtk_window_present(win->window);
    send_fresh_state(*win);
}

void popover_page_painted() { reveal(); }

void hide_popover() {
    if (WebWindow* win = the_app().window(shell::kPopoverLabel)) gtk_widget_hide(GTK_WIDGET(win->window));
}

}  // namespace app
