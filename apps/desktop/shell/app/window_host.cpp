// The event sink's view of the windows: emits are posted to the main thread,
// queries read the state the windows mirror there.
#include "app/app.hpp"
#include "app/hud.hpp"
#include "app/tray.hpp"
#include "vlmx/log.hpp"

namespace app {

namespace {

class GtkWindowHost final : public shell::WindowHost {
public:
    void emit_all(std::string_view event, std::string payload_json) override {
        post_to_main([event = std::string(event), payload = std::move(payload_json)] {
            deliver_event("", event, payload);
        });
    }
    void emit_to(std::string_view label, std::string_view event, std::string payload_json) override {
        post_to_main([label = std::string(label), event = std::string(event),
                      payload = std::move(payload_json)] { deliver_event(label, event, payload); });
    }
    // The windows are made on the main thread before the controller exists
    // and live for the whole run, so reading the table here is safe.
    bool exists(std::string_view label) override { return the_app().window(label) != nullptr; }
    std::optional<bool> visible(std::string_view label) override {
        const WebWindow* win = the_app().window(label);
        if (!win) return std::nullopt;
        return win->visible.load();
    }
    std::optional<bool> minimised(std::string_view label) override {
        const WebWindow* win = the_app().window(label);
        if (!win) return std::nullopt;
        return win->minimised.load();
    }
    void refresh_tray(controller::TrayState state) override {
        post_to_main([state = std::move(state)] { app::refresh_tray(state); });
    }
    void show_hud_message(std::uint8_t kind, std::uint8_t value) override { hud_show_msg(kind, value); }
};

}  // namespace

std::shared_ptr<shell::WindowHost> window_host() { return std::make_shared<GtkWindowHost>(); }

}  // namespace app
