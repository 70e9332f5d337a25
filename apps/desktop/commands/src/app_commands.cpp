// The dispatcher's window commands: each fetches what it needs, then answers
// as the window commands decide.
#include "commands/handlers.hpp"
#include "commands/window_commands.hpp"
#include "vlmx/try.hpp"

namespace commands {

// A failed flag lookup ends the command with that lookup's error, before the window code is
// reached.
Answer selftest_enabled(const Context& ctx, const args::Args&) {
    VLMX_TRY_ASSIGN(flag, ctx.selftest());
    return window::selftest_enabled(flag);
}

// Uses neither the context nor the arguments, so it can answer even where the app lookup would
// fail.
Answer get_app_version(const Context&, const args::Args&) { return window::get_app_version(); }

Answer open_setup_guide(const Context& ctx, const args::Args&) {
    VLMX_TRY_ASSIGN(app, ctx.app());
    return window::open_setup_guide(*app);
}

// The app is looked up before the flag, so when both are unavailable the caller sees the app's
// error. The arguments go on unread, which leaves checking them to the window code.
Answer selftest_report(const Context& ctx, const args::Args& args) {
    VLMX_TRY_ASSIGN(app, ctx.app());
    VLMX_TRY_ASSIGN(flag, ctx.selftest());
    return window::selftest_report(*app, flag, args);
}

Answer restart_app(const Context& ctx, const args::Args&) {
    VLMX_TRY_ASSIGN(app, ctx.app());
    return window::restart_app(*app);
}

// The app pointer is dereferenced only once the lookup has succeeded.
Answer quit_app(const Context& ctx, const args::Args&) {
    VLMX_TRY_ASSIGN(app, ctx.app());
    return window::quit_app(*app);
}

Answer show_main_window(const Context& ctx, const args::Args&) {
    VLMX_TRY_ASSIGN(app, ctx.app());
    return window::show_main_window(*app);
}

Answer hide_popover(const Context& ctx, const args::Args&) {
    VLMX_TRY_ASSIGN(app, ctx.app());
    return window::hide_popover(*app);
}

}  // namespace commands
