// Reading the application state, settings, start and stop, presets, devices,
// master mute and the call-app output: thin layers over the controller and,
// for start and stop, the governor.
#include <cstdio>

#include <fmt/format.h>

#include "commands/handlers.hpp"
#include "controller/devices/ui.hpp"
#include "modes.hpp"

namespace commands {

namespace {

// Takes the snapshot after the operation returned, so that a change made in
// between by another thread is included.
void publish_app_state(controller::Controller& c) { c.sink()->app_state(c.app_state()); }

template <typename Preset>
Answer preset_command(const Context& ctx, const args::Args& args, Preset operation) {
    auto c = ctx.controller();
    if (!c) return std::unexpected(c.error());
    auto name = args.required("name", args::read_string);
    if (!name) return std::unexpected(name.error());
    auto state = operation(**c, *name);
    if (!state) return std::unexpected(state.error());
    return state->to_json();
}

}  // namespace

Answer get_app_state(const Context& ctx, const args::Args&) {
    auto c = ctx.controller();
    if (!c) return std::unexpected(c.error());
    return (*c)->app_state().to_json();
}

Answer update_settings(const Context& ctx, const args::Args& args) {
    auto c = ctx.controller();
    if (!c) return std::unexpected(c.error());
    auto value = args.required("settings", args::read_any);
    if (!value) return std::unexpected(value.error());
    auto settings = controller::Controller::parse_settings(*value);
    if (!settings) return std::unexpected(settings.error());
    auto state = (*c)->update_settings(std::move(*settings));
    if (!state) return std::unexpected(state.error());
    publish_app_state(**c);
    return state->to_json();
}

Answer start_engine(const Context& ctx, const args::Args&) {
    auto app = ctx.app();
    if (!app) return std::unexpected(app.error());
    const auto governor = ctx.governor();
    auto c = ctx.controller();
    if (!c) return std::unexpected(c.error());
    // A failure to choose an output is left to the start itself to report.
    if (auto* startup = ctx.startup()) (void)startup->ensure_default_output();
    if (governor) {
        auto store = ctx.prefs();
        if (!store) return std::unexpected(store.error());
        auto set = governor->governor->set_mode(modes::switch_on_mode(**store));
        if (!set) return std::unexpected(set.error());
        publish_app_state(**c);
        return (*c)->app_state().to_json();
    }
    auto state = (*c)->start_with(std::nullopt);
    if (!state) return std::unexpected(state.error());
    publish_app_state(**c);
    return state->to_json();
}

Answer stop_engine(const Context& ctx, const args::Args&) {
    auto app = ctx.app();
    if (!app) return std::unexpected(app.error());
    const auto governor = ctx.governor();
    auto c = ctx.controller();
    if (!c) return std::unexpected(c.error());
    if (governor) {
        auto off = governor->governor->manual_off();
        if (!off) return std::unexpected(off.error());
    }
    auto summary = (*c)->stop_impl(true);
    if (!summary) return std::unexpected(summary.error());
    publish_app_state(**c);
    return summary->to_json();
}

Answer save_preset(const Context& ctx, const args::Args& args) {
    return preset_command(
        ctx, args, [](controller::Controller& c, const std::string& name) { return c.save_preset(name); });
}

Answer load_preset(const Context& ctx, const args::Args& args) {
    return preset_command(
        ctx, args, [](controller::Controller& c, const std::string& name) { return c.load_preset(name); });
}

Answer delete_preset(const Context& ctx, const args::Args& args) {
    return preset_command(
        ctx, args, [](controller::Controller& c, const std::string& name) { return c.delete_preset(name); });
}

Answer list_devices(const Context& ctx, const args::Args&) {
    auto c = ctx.controller();
    if (!c) return std::unexpected(c.error());
    auto& controller = **c;
    if (controller.audio_status() == api::AudioStatus::Ready) {
        if (auto* startup = ctx.startup()) {
            if (auto chosen = startup->ensure_default_output(); !chosen)
                std::fputs(fmt::format("could not choose a default output: {}\n", chosen.error()).c_str(),
                           stderr);
        }
    }
    auto listed = devices::list_devices_for_ui(*controller.readiness(), *controller.config().devices);
    if (!listed) return std::unexpected(listed.error());
    return listed->to_json();
}

Answer set_master_muted(const Context& ctx, const args::Args& args) {
    auto c = ctx.controller();
    if (!c) return std::unexpected(c.error());
    auto muted = args.required("muted", args::read_bool);
    if (!muted) return std::unexpected(muted.error());
    auto state = (*c)->set_master_muted(*muted);
    publish_app_state(**c);
    return state.to_json();
}

Answer fix_call_app_output(const Context& ctx, const args::Args&) {
    auto c = ctx.controller();
    if (!c) return std::unexpected(c.error());
    auto state = (*c)->fix_call_app_output();
    if (!state) return std::unexpected(state.error());
    return state->to_json();
}

}  // namespace commands
