// The nine commands the shell answers itself, on the main thread.
#include "app/app.hpp"
#include "app/hud.hpp"
#include "app/popover.hpp"
#include "app/tray.hpp"
#include "commands/dispatcher.hpp"
#include "shell/selftest.hpp"

namespace app {

inline constexpr const char* kVersion = "0.2.1";

void show_main_window() {
    hide_popover();
    WebWindow* main = the_app().window(shell::kMainLabel);
    if (!main) return;
    gtk_widget_show(GTK_WIDGET(main->window));
    gtk_window_deiconify(main->window);
    gtk_window_present(main->window);
    if (the_app().controller) the_app().controller->poke_monitor();
}

void run_window_command(WebWindow& caller, const std::string& name, const nlohmann::json& args,
                        const shell::Reply& reply) {
    App& app = the_app();
    if (name == "selftest_enabled") return reply(app.selftest ? "true" : "false");
    if (name == "get_app_version") return reply(nlohmann::json(kVersion).dump());
    if (name == "open_setup_guide") {
        open_setup_guide();
        return reply(std::string("null"));
    }
    if (name == "selftest_report") {
        const auto found = args.find("report");
        if (found == args.end())
            return reply(std::unexpected(std::string("invalid args: missing \"report\"")));
        auto report = selftest::report_from_json(*found);
        if (!report) return reply(std::unexpected("invalid args for \"report\": " + report.error()));
        if (!app.selftest) return reply(std::unexpected(std::string(selftest::kNotEnabled)));
        const int status = selftest::print_report(*report);
        reply(std::string("null"));
        request_exit(status);
        return;
    }
    if (name == "restart_app") restart();
    if (name == "quit_app") {
        reply(std::string("null"));
        request_exit(0);
        return;
    }
    if (name == "show_main_window") {
        show_main_window();
        return reply(std::string("null"));
    }
    if (name == "hide_popover") {
        hide_popover();
        return reply(std::string("null"));
    }
    if (name == "page_painted") {
        // Only a window's own page knows when it has drawn.
        if (caller.label == shell::kHudLabel) hud_page_painted();
        if (caller.label == shell::kPopoverLabel) popover_page_painted();
        return reply(std::string("null"));
    }
    reply(std::unexpected(commands::not_found(name)));
}

}  // namespace app
