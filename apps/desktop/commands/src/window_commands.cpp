/*
 * Handles the commands that act on the app's windows or its process. is_window_command tells a
 * caller whether a name belongs here, and run_window_command routes it to a small function that
 * calls WindowActions and answers JSON. The two lists of names must be kept equal: a name only in
 * the first would be claimed and then answered as not found.
 */
#include "commands/window_commands.hpp"

#include <algorithm>
#include <array>

#include "commands/dispatcher.hpp"
#include "records/json_writer.hpp"
#include "services/selftest.hpp"
#include "vlmx/try.hpp"

namespace commands {

namespace {

// Runs the action at once, on the calling thread, and answers null when it returns.
template <typename Action>
Answer after(Action action) {
    action();
    return std::string(JSON_NULL);
}

}  // namespace

bool is_window_command(std::string_view name) {
    // The array's size is written out, so adding a name means raising the 9 as well.
    static constexpr std::array<std::string_view, 9> names{
        "selftest_enabled", "get_app_version",  "open_setup_guide", "selftest_report", "restart_app",
        "quit_app",         "show_main_window", "hide_popover",     "page_painted",
    };
    return std::ranges::find(names, name) != names.end();
}

// The version is fixed at compile time by a macro the build has to define.
std::string_view app_version() { return VLMX_APP_VERSION; }

namespace window {

Answer selftest_enabled(bool selftest) { return std::string(selftest ? "true" : "false"); }

Answer get_app_version() {
    std::string out;
    api::append_json_string(out, app_version());
    return out;
}

Answer open_setup_guide(WindowActions& actions) {
    return after([&] { actions.open_setup_guide(); });
}

// The report is read before the flag is checked, so a malformed report gets its own error even
// when the self-test is off.
Answer selftest_report(WindowActions& actions, bool selftest, const args::Args& args) {
    VLMX_TRY_ASSIGN(report, args.required("report", selftest::report_from_json));
    // The bool parameter does not hide the namespace of the same name, because a name before "::"
    // is looked up only among namespaces and types.
    if (!selftest) return std::unexpected(std::string(selftest::kNotEnabled));
    // The report is printed first, and its result, 0 for ok and 1 otherwise, becomes the exit
    // status.
    return after([&] { actions.exit(selftest::print_report(report)); });
}

Answer restart_app(WindowActions& actions) {
    // Shutdown has to come first, since nothing after the restart call runs in this process.
    actions.shutdown_bounded();
    actions.restart();
    // Not reached: the restart ends this process.
    return std::string(JSON_NULL);
}

Answer quit_app(WindowActions& actions) {
    return after([&] { actions.exit(0); });
}

Answer show_main_window(WindowActions& actions) {
    return after([&] { actions.show_main_window(); });
}

Answer hide_popover(WindowActions& actions) {
    return after([&] { actions.hide_popover(); });
}

// The caller's name is passed along so the actions can tell which page has painted.
Answer page_painted(WindowActions& actions, std::string_view caller) {
    return after([&] { actions.page_painted(caller); });
}

}  // namespace window

Answer run_window_command(WindowActions& actions, bool selftest, std::string_view caller,
                          std::string_view name, const args::Args& args) {
    if (name == "selftest_enabled") return window::selftest_enabled(selftest);
    if (name == "get_app_version") return window::get_app_version();
    if (name == "open_setup_guide") return window::open_setup_guide(actions);
    if (name == "selftest_report") return window::selftest_report(actions, selftest, args);
    if (name == "restart_app") return window::restart_app(actions);
    if (name == "quit_app") return window::quit_app(actions);
    if (name == "show_main_window") return window::show_main_window(actions);
    if (name == "hide_popover") return window::hide_popover(actions);
    if (name == "page_painted") return window::page_painted(actions, caller);
    return std::unexpected(not_found(name));
}

}  // namespace commands
