// The window commands: small window and process actions. The shell answers
// them on its main thread the moment a window's page asks, and the
// dispatcher answers the same ones for callers without windows; both carry
// out what is decided here.
#pragma once
#include <string_view>

#include "commands/answer.hpp"
#include "commands/args.hpp"

namespace commands {

// The nine window commands.
bool is_window_command(std::string_view name);

// The program's version, as get_app_version answers it.
std::string_view app_version();

// What a window command has the shell do.
class WindowActions {
public:
    virtual ~WindowActions() = default;
    // Shows the main window and emits "setup-open".
    virtual void open_setup_guide() = 0;
    // Hides the popover, then shows, unminimises and focuses the main window.
    virtual void show_main_window() = 0;
    virtual void hide_popover() = 0;
    // Ends the application with `code` through the shell's exit path.
    virtual void exit(int code) = 0;
    // Stops the governor, then the controller, waiting at most 5 s.
    virtual void shutdown_bounded() = 0;
    // Starts a new instance of the program and ends this one.
    [[noreturn]] virtual void restart() = 0;
    // The page of the window `label` has drawn. Only the shell's own windows
    // draw pages, so other callers have nothing to do.
    virtual void page_painted(std::string_view label) { (void)label; }
};

// Each command's answer, with what it has the shell do.
namespace window {
Answer selftest_enabled(bool selftest);
Answer get_app_version();
Answer open_setup_guide(WindowActions& actions);
// The report is read before the flag is looked at; the exit waits for the
// main loop, so the page still receives the answer.
Answer selftest_report(WindowActions& actions, bool selftest, const args::Args& args);
Answer restart_app(WindowActions& actions);
Answer quit_app(WindowActions& actions);
Answer show_main_window(WindowActions& actions);
Answer hide_popover(WindowActions& actions);
Answer page_painted(WindowActions& actions, std::string_view caller);
}  // namespace window

// Answers the window command `name` that the page of the window `caller`
// sent, with the self-test flag of this run; any other name is not found.
Answer run_window_command(WindowActions& actions, bool selftest, std::string_view caller,
                          std::string_view name, const args::Args& args);

}  // namespace commands
