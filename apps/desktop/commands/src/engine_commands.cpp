// Reading the application state, settings, start and stop, presets, devices,
// master mute and the call-app output: thin layers over the controller and,
// for start and stop, the governor.
#include <cstdio>

#include <fmt/format.h>

#include "commands/handlers.hpp"
#include "controller/devices/ui.hpp"
#include "modes.hpp"
#include "vlmx/try.hpp"

namespace commands {

namespace {

// Takes the snapshot after the operation returned, so that a change made in
// between by another thread is included.
void publish_app_state(controller::Controller& c) { c.sink()->app_state(c.app_state()); }

// Common frame of the preset commands. The controller is looked up before the name is read, so a
// missing controller is reported ahead of a bad argument. The answer is the state the operation
// returned; nothing is published from here.
template <typename Preset>
Answer preset_command(const Context& ctx, const args::Args& args, Preset operation) {
    VLMX_TRY_ASSIGN(c, ctx.controller());
    VLMX_TRY_ASSIGN(name, args.required("name", args::read_string));
    VLMX_TRY_ASSIGN(state, operation(*c, name));
    return state.to_json();
}

}  // namespace

Answer get_app_state(const Context& ctx, const args::Args&) {
    VLMX_TRY_ASSIGN(c, ctx.controller());
    return c->app_state().to_json();
}

Answer update_settings(const Context& ctx, const args::Args& args) {
    VLMX_TRY_ASSIGN(c, ctx.controller());
    // Taken as raw JSON, because parse_settings does the checking and words the errors.
    VLMX_TRY_ASSIGN(value, args.required("settings", args::read_any));
    VLMX_TRY_ASSIGN(settings, controller::Controller::parse_settings(value));
    // Reached only with settings that parsed, so malformed input leaves the controller as it was.
    VLMX_TRY_ASSIGN(state, c->update_settings(std::move(settings)));
    publish_app_state(*c);
    return state.to_json();
}

// With a governor, starting means setting a processing mode; without one, the controller is
// started directly. Either way the new state is published before the answer is returned.
Answer start_engine(const Context& ctx, const args::Args&) {
    // The app itself is not used; the command only refuses to run without one.
    VLMX_TRY(ctx.app());
    const auto governor = ctx.governor();
    VLMX_TRY_ASSIGN(c, ctx.controller());
    // A failure to choose an output is left to the start itself to report.
    if (auto* startup = ctx.startup()) (void)startup->ensure_default_output();
    // The governor's call gives back no application state, so the answer is read from the
    // controller afterwards. The mode set here is never Off: a stored Off becomes Automatic, while
    // AlwaysOn stays AlwaysOn.
    if (governor) {
        VLMX_TRY_ASSIGN(store, ctx.prefs());
        VLMX_TRY(governor->governor->set_mode(modes::switch_on_mode(*store)));
        publish_app_state(*c);
        return c->app_state().to_json();
    }
    VLMX_TRY_ASSIGN(state, c->start_with(std::nullopt));
    publish_app_state(*c);
    return state.to_json();
}

// The answer is the summary of the stop, not the application state, which reaches listeners
// through the publish instead.
Answer stop_engine(const Context& ctx, const args::Args&) {
    VLMX_TRY(ctx.app());
    const auto governor = ctx.governor();
    VLMX_TRY_ASSIGN(c, ctx.controller());
    // The governor is told first. If it reports an error, the command ends here and the engine is
    // not stopped by the call below.
    if (governor) {
        VLMX_TRY(governor->governor->manual_off());
    }
    // Runs with or without a governor, since the summary for the answer comes from this call.
    VLMX_TRY_ASSIGN(summary, c->stop_impl(true));
    publish_app_state(*c);
    return summary.to_json();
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
    VLMX_TRY_ASSIGN(c, ctx.controller());
    auto& controller = *c;
    // A default output is chosen only once audio is ready. Failing to choose one is merely logged,
    // because the device list is still useful without it.
    if (controller.audio_status() == api::AudioStatus::Ready) {
        if (auto* startup = ctx.startup()) {
            if (auto chosen = startup->ensure_default_output(); !chosen)
                std::fputs(fmt::format("could not choose a default output: {}\n", chosen.error()).c_str(),
                           stderr);
        }
    }
    // Read after the choice above, so that the list is not older than the default output just
    // chosen.
    VLMX_TRY_ASSIGN(listed,
                    devices::list_devices_for_ui(*controller.readiness(), *controller.config().devices));
    return listed.to_json();
}

Answer set_master_muted(const Context& ctx, const args::Args& args) {
    VLMX_TRY_ASSIGN(c, ctx.controller());
    VLMX_TRY_ASSIGN(muted, args.required("muted", args::read_bool));
    // This call returns the state directly and has no error to pass on, unlike the settings and
    // preset operations.
    auto state = c->set_master_muted(muted);
    publish_app_state(*c);
    return state.to_json();
}

// Only answers with the new state; unlike the mute command, it does not publish it from here.
Answer fix_call_app_output(const Context& ctx, const args::Args&) {
    VLMX_TRY_ASSIGN(c, ctx.controller());
    VLMX_TRY_ASSIGN(state, c->fix_call_app_output());
    return state.to_json();
}

}  // namespace commands
