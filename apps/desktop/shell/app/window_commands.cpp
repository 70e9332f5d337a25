// The window commands, carried out on the main thread the moment a page asks;
// what each one does is the command layer's.
#include "commands/window_commands.hpp"
#include "app/app.hpp"
#include "app/hud.hpp"
#include "app/popover.hpp"
#include "app/tray.hpp"

namespace app {

namespace {

class MainThreadActions final : public commands::WindowActions {
public:
    // The app:: prefix is needed here and below: without it the member would call itself instead
    // of the free function.
    void open_setup_guide() override { app::open_setup_guide(); }
    void show_main_window() override { app::show_main_window(); }
    void hide_popover() override { app::hide_popover(); }
    void exit(int code) override { request_exit(code); }
    void shutdown_bounded() override { run_bounded_shutdown(); }
    [[noreturn]] void restart() override { app::restart(); }
    void page_painted(std::string_view label) override {
        // Labels other than these two are ignored, so a paint report from the main window does
        // nothing.
        if (label == shell::kHudLabel) hud_page_painted();
        if (label == shell::kPopoverLabel) popover_page_painted();
    }
};

}  // namespace

void show_main_window() {
    // The popover goes first, even if there turns out to be no main window.
    hide_popover();
    WebWindow* main = the_app().window(shell::kMainLabel);
    if (!main) return;
    gtk_widget_show(GTK_WIDGET(main->window));
    // A minimised window can already count as visible, so showing it is not enough: it is restored
    // and then raised.
    gtk_window_deiconify(main->window);
    gtk_window_present(main->window);
    if (the_app().controller) the_app().controller->poke_monitor();
}

void run_window_command(WebWindow& caller, const std::string& name, const nlohmann::json& args,
                        const shell::Reply& reply) {
    MainThreadActions actions;
    // The command runs to its end before the reply is called, so one that restarts the program
    // never answers.
    reply(commands::run_window_command(actions, the_app().selftest, caller.label, name,
                                       commands::args::Args(name, args)));
}

}  // namespace app
