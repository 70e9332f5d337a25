// The on-screen confirmation's window "hud": made on the first message with
// that message in its address, told of later ones by "hud-show", placed at
// the top of the work area and hidden by the timer of the newest message.
// It never takes the focus and lets every click through.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

#include "app/app.hpp"
#include "app/hud.hpp"
#include "app/window_options.hpp"
#include "shell/assets.hpp"
#include "shell/hud_model.hpp"
#include "vlmx/thread_name.hpp"

namespace app {

namespace {

// Every message's generation; only the newest one's timer hides the window.
std::atomic<std::uint64_t> g_showing{0};

// A window made for the first message shows nothing until its page has
// loaded and drawn its first frame, so that no empty box flashes up: WebKit
// paints some time after the load has finished, and only the page knows when
// it has. The window is mapped at once, shaped to a single pixel: an
// unmapped view counts as hidden and gets its frames about once a second,
// which would hold the pill back past its display time. A hide before
// then cancels the show. A page still loading hears no events: a message then
// loads its own address. On a busy machine the page may not get to say so
// within the pill's display time: a moment after it is asked for, the pill
// is shown whole anyway, so that a confirmation is never lost. Main thread.
bool g_loading = false;
bool g_painted = false;
bool g_show_when_ready = false;
constexpr guint kRevealLimitMs = 400;
guint g_reveal_limit = 0;

void show_if_ready(WebWindow& hud) {
    if (g_loading || !g_painted || !std::exchange(g_show_when_ready, false)) return;
    show_whole(hud, true);
}

void stop_reveal_limit() {
    if (g_reveal_limit) g_source_remove(std::exchange(g_reveal_limit, 0));
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // A new document has not drawn anything yet, whatever the last one did.
    if (event == WEBKIT_LOAD_COMMITTED) g_painted = false;
    if (event != WEBKIT_LOAD_FINISHED) return;
    g_loading = false;
    show_if_ready(*static_cast<WebWindow*>(data));
}

void start_reveal_limit() {
    if (g_reveal_limit) return;
    g_reveal_limit = g_timeout_add(
        kRevealLimitMs,
        [](gpointer) -> gboolean {
            g_reveal_limit = 0;
            WebWindow* hud = the_app().window(shell::kHudLabel);
            if (hud && std::exchange(g_show_when_ready, false)) show_whole(*hud, true);
            return G_SOURCE_REMOVE;
        },
        nullptr);
}

void place(WebWindow& hud) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(hud.window));
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(hud.window));
    GdkMonitor* monitor = surface ? gdk_display_get_monitor_at_window(display, surface) : nullptr;
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) return;
    // GDK's work area and moves are in logical pixels: scale 1 here.
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    const auto at = hud::position(area.x, area.y, area.width, 1.0);
    gtk_window_move(hud.window, static_cast<int>(at.left), static_cast<int>(at.top));
}

std::expected<void, std::string> show_now(std::uint8_t kind, std::uint8_t value) {
    WebWindow* hud = the_app().window(shell::kHudLabel);
    if (!hud) {
        hud = &create_web_window(std::string(shell::kHudLabel), hud::page_address(kind, value), "Vellumix",
                                 hud::kWidth, hud::kHeight, hud::kWidth, hud::kHeight);
        make_overlay_window(*hud, OverlayKind::Confirmation);
        g_signal_connect(hud->view, "load-changed", G_CALLBACK(on_load_changed), hud);
        g_loading = g_show_when_ready = true;
        g_painted = false;
        place(*hud);
        show_whole(*hud, false);
        gtk_widget_show(GTK_WIDGET(hud->window));
        start_reveal_limit();
        return {};
    }
    place(*hud);
    g_show_when_ready = true;
    if (g_loading) {
        const std::string uri = std::string(assets::kOrigin) + hud::page_address(kind, value);
        webkit_web_view_load_uri(hud->view, uri.c_str());
    } else {
        deliver_event(shell::kHudLabel, "hud-show", hud::message(kind, value).to_json());
    }
    gtk_widget_show(GTK_WIDGET(hud->window));
    show_if_ready(*hud);
    if (g_show_when_ready) start_reveal_limit();
    return {};
}

void hide_if_newest(std::uint64_t generation) {
    if (g_showing.load() != generation) return;
    post_to_main([] {
        g_show_when_ready = false;
        stop_reveal_limit();
        if (WebWindow* hud = the_app().window(shell::kHudLabel)) gtk_widget_hide(GTK_WIDGET(hud->window));
    });
}

}  // namespace

void hud_page_painted() {
    stop_reveal_limit();
    g_painted = true;
    if (WebWindow* hud = the_app().window(shell::kHudLabel)) show_if_ready(*hud);
}

void hud_show_msg(std::uint8_t kind, std::uint8_t value) {
    const std::uint64_t generation = g_showing.fetch_add(1) + 1;
    post_to_main([kind, value] {
        if (auto shown = show_now(kind, value); !shown) {
            std::fputs(fmt::format("could not show the on-screen confirmation: {}\n", shown.error()).c_str(),
                       stderr);
        }
    });
    try {
        std::thread([kind, generation] {
            vlmx::set_current_thread_name("vlmx-hud");
            std::this_thread::sleep_for(hud::display_time(kind));
            hide_if_newest(generation);
        }).detach();
    } catch (const std::system_error& e) {
        std::fputs(fmt::format("could not time the on-screen confirmation: {}\n", e.what()).c_str(), stderr);
    }
}

void toggle_with_hud() {
    auto governor = the_app().governor;
    if (!governor) return;
    auto on = governor->toggle();
    if (!on) {
        std::fputs(fmt::format("could not switch the processing: {}\n", on.error()).c_str(), stderr);
        return;
    }
    hud_show_msg(0, *on ? 1 : 0);
}

void set_mode_with_hud(processing::ProcessingMode mode) {
    auto governor = the_app().governor;
    if (!governor) return;
    const auto old_mode = governor->mode();
    if (auto set = governor->set_mode(mode); !set) {
        std::fputs(fmt::format("could not change the mode: {}\n", set.error()).c_str(), stderr);
        return;
    }
    if (hud::mode_change_shows(old_mode, mode))
        hud_show_msg(0, mode != processing::ProcessingMode::Off ? 1 : 0);
}

void set_quality_with_hud(processing::Quality quality) {
    App& app = the_app();
    auto governor = app.governor;
    if (!governor || !app.prefs) return;
    const auto old_quality =
        static_cast<processing::Quality>(static_cast<std::uint8_t>(app.prefs->quality()));
    if (auto saved = app.prefs->set_quality(static_cast<prefs::Quality>(static_cast<std::uint8_t>(quality)));
        !saved) {
        std::fputs(fmt::format("could not change the quality: {}\n", saved.error()).c_str(), stderr);
        return;
    }
    if (app.governor_host) app.governor_host->quality_changed(old_quality, quality);
    governor->publish();
}

}  // namespace app
