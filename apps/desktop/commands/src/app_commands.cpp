// The synchronous commands: small window and process actions.
#include "api/json_writer.hpp"
#include "commands/handlers.hpp"
#include "shell/selftest.hpp"

namespace commands {

namespace {

constexpr std::string_view kVersion = "0.2.1";

Answer null_answer() { return std::string(JSON_NULL); }

template <typename Action>
Answer with_app(const Context& ctx, Action action) {
    auto app = ctx.app();
    if (!app) return std::unexpected(app.error());
    action(**app);
    return null_answer();
}

}  // namespace

Answer selftest_enabled(const Context& ctx, const args::Args&) {
    auto flag = ctx.selftest();
    if (!flag) return std::unexpected(flag.error());
    return std::string(*flag ? "true" : "false");
}

Answer get_app_version(const Context&, const args::Args&) {
    std::string out;
    api::append_json_string(out, kVersion);
    return out;
}

Answer open_setup_guide(const Context& ctx, const args::Args&) {
    return with_app(ctx, [](AppHandle& app) { app.open_setup_guide(); });
}

Answer selftest_report(const Context& ctx, const args::Args& args) {
    auto app = ctx.app();
    if (!app) return std::unexpected(app.error());
    auto flag = ctx.selftest();
    if (!flag) return std::unexpected(flag.error());
    auto report = args.required("report", selftest::report_from_json);
    if (!report) return std::unexpected(report.error());
    if (!*flag) return std::unexpected(std::string(selftest::kNotEnabled));
    (*app)->exit(selftest::print_report(*report));
    return null_answer();
}

Answer restart_app(const Context& ctx, const args::Args&) {
    auto app = ctx.app();
    if (!app) return std::unexpected(app.error());
    (*app)->shutdown_bounded();
    (*app)->restart();
    // Not reached: the restart ends this process.
    return null_answer();
}

Answer quit_app(const Context& ctx, const args::Args&) {
    return with_app(ctx, [](AppHandle& app) { app.exit(0); });
}

Answer show_main_window(const Context& ctx, const args::Args&) {
    return with_app(ctx, [](AppHandle& app) { app.show_main_window(); });
}

Answer hide_popover(const Context& ctx, const args::Args&) {
    return with_app(ctx, [](AppHandle& app) { app.hide_popover(); });
}

}  // namespace commands
