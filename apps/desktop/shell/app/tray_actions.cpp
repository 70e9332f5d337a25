// What a click on a tray menu item does. Window work happens here on the
// main thread; anything that asks the controller or the governor runs on a
// short-lived thread of its own, so the menu never waits for the engine.
#include <thread>

#include "app/app.hpp"
#include "app/hud.hpp"
#include "app/tray.hpp"
#include "app/tray_surface.hpp"
#include "vlmx/overload.hpp"

namespace app {

namespace {

template <typename F>
void on_own_thread(F work) {
    try {
        std::thread(std::move(work)).detach();
    } catch (const std::system_error&) {
    }
}

// Start or stop, or flip the mute; the state is reported either way, then
// a failure is shown.
void engine_action(const std::shared_ptr<controller::Controller>& controller, bool mute) {
    std::optional<std::string> failure;
    const api::AppState state = controller->app_state();
    if (mute) {
        controller->set_master_muted(!state.master_muted);
    } else if (state.engine == api::EngineState::Starting || state.engine == api::EngineState::Running) {
        if (auto stopped = controller->stop_impl(true); !stopped) failure = stopped.error();
    } else if (auto started = controller->start_with(std::nullopt); !started) {
        failure = started.error();
    }
    controller->sink()->app_state(controller->app_state());
    if (failure) report_tray_failure(*failure);
}

void preset_action(const std::shared_ptr<controller::Controller>& controller, const std::string& name) {
    auto loaded = controller->load_preset(name);
    controller->sink()->app_state(controller->app_state());
    if (!loaded) report_tray_failure(loaded.error());
}

}  // namespace

void handle_menu_event(std::string_view id) {
    const auto action = tray::menu_action(id);
    if (!action) return;
    auto controller = the_app().controller;
    std::visit(
        vlmx::Overload{
            [](const tray::action::Show&) { show_main_window(); },
            [](const tray::action::Quit&) { request_exit(0); },
            [](const tray::action::Setup&) { open_setup_guide(); },
            [&](const tray::action::Toggle&) {
                if (controller) on_own_thread([controller] { engine_action(controller, false); });
            },
            [&](const tray::action::Mute&) {
                if (controller) on_own_thread([controller] { engine_action(controller, true); });
            },
            [](const tray::action::ProcToggle&) { on_own_thread([] { toggle_with_hud(); }); },
            [](const tray::action::Mode& m) { on_own_thread([mode = m.mode] { set_mode_with_hud(mode); }); },
            [](const tray::action::Quality& q) {
                on_own_thread([quality = q.quality] { set_quality_with_hud(quality); });
            },
            [&](const tray::action::Preset& p) {
                if (controller)
                    on_own_thread([controller, name = p.name] { preset_action(controller, name); });
            },
        },
        *action);
}

}  // namespace app
