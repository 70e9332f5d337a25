// The setup guide's commands: the virtual microphone's status, set-up and
// check, the system default input, the microphone permission, the call
// apps, and the guide's own meter, test recording and playback.
#include <fmt/format.h>

#include "commands/blocking.hpp"
#include "commands/handlers.hpp"
#include "commands/setup_services.hpp"
#include "records/json_writer.hpp"
#include "setup_audio/setupapps.hpp"
#include "vlmx/try.hpp"

namespace commands {

namespace {

using devices::BUSY_TEXT;
// The longest a default-input command waits for its helper thread before it answers busy.
constexpr auto kDefaultInputLimit = std::chrono::seconds(8);

Answer null_answer() { return std::string(JSON_NULL); }

// Maps an operation without a result to JSON null, and passes its error text on unchanged.
Answer done(const std::expected<void, std::string>& outcome) {
    if (!outcome) return std::unexpected(outcome.error());
    return null_answer();
}

// The unsigned test comes first so that values above the signed 64-bit maximum are accepted
// without a signed conversion. A non-negative value stored as signed passes through the second
// test; -1 and 1.5 fail both.
std::expected<std::uint64_t, std::string> read_u64(const nlohmann::json& value) {
    if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<std::int64_t>() >= 0))
        return std::unexpected(fmt::format("invalid type: {}, expected u64", value.type_name()));
    return value.get<std::uint64_t>();
}

// One bad item refuses the whole list, so no partial selection is played. Order and duplicates are
// kept, and an empty array gives an empty list.
std::expected<std::vector<setupaudio::Track>, std::string> read_setup_tracks(const nlohmann::json& value) {
    if (!value.is_array())
        return std::unexpected(fmt::format("invalid type: {}, expected a sequence", value.type_name()));
    std::vector<setupaudio::Track> tracks;
    for (const auto& item : value) {
        if (!item.is_string())
            return std::unexpected(fmt::format("invalid type: {}, expected a string", item.type_name()));
        auto track = setupaudio::parse_track(item.get_ref<const std::string&>());
        if (!track) {
            return std::unexpected(fmt::format("unknown variant `{}`, expected `original` or `cleaned`",
                                               item.get_ref<const std::string&>()));
        }
        tracks.push_back(*track);
    }
    return tracks;
}

// Reads the status at the time of the call, so after a request it reports the new state.
Answer permission_answer(micperm::MicPermissionSource& source) {
    return micperm::to_json(micperm::make_info(source.status(), source.simulated())).dump();
}

// The default-input operations on their bounded helper thread.
template <typename Operation>
Answer default_input(const Context& ctx, Operation operation) {
    VLMX_TRY_ASSIGN(s, ctx.setup());
    // The helper can outlive the wait when the limit passes. It therefore holds its own shared
    // pointer to the services and its own copy of the operation, and nothing from this call's
    // stack.
    return blocking_hal("vlmx-default-input", kDefaultInputLimit, [services = s, operation]() -> Answer {
        return operation(*services->default_input);
    });
}

}  // namespace

Answer get_virtual_mic_status(const Context& ctx, const args::Args&) {
    VLMX_TRY_ASSIGN(c, ctx.controller());
    VLMX_TRY_ASSIGN(info, c->virtual_mic_status());
    return info.to_json();
}

// The checks run from cheap to costly: the argument, simulation, then the script's presence. The
// script starts only when all of them pass.
Answer run_virtual_mic_setup(const Context& ctx, const args::Args& args) {
    VLMX_TRY_ASSIGN(c, ctx.controller());
    VLMX_TRY_ASSIGN(persistent, args.required("persistent", args::read_bool));
    // A simulated run must not create real audio devices, so it stops before any script is looked
    // at.
    if (c->config().simulate)
        return std::unexpected(std::string("Setup is switched off while the devices are simulated."));
    VLMX_TRY_ASSIGN(s, ctx.setup());
    if (!s->setup_script) {
        return std::unexpected(
            std::string("The virtual-microphone setup script was not found beside the program. Follow the "
                        "steps shown instead."));
    }
    VLMX_TRY_ASSIGN(message, run_setup_script(ctx.runner(), *s->setup_script, persistent));
    std::string out;
    // The message is plain text and may hold quotes or a path, so it has to be written as a JSON
    // string to be a valid answer.
    api::append_json_string(out, message);
    return out;
}

Answer get_default_input(const Context& ctx, const args::Args&) {
    return default_input(
        ctx, [](defaultinput::DefaultInput& service) -> Answer { return service.info().to_json(); });
}

Answer set_default_input_to_virtual_mic(const Context& ctx, const args::Args&) {
    // The inner function returns an Answer, so a failure inside it leaves only the helper's work
    // and comes back through blocking_hal as this command's error.
    return default_input(ctx, [](defaultinput::DefaultInput& service) -> Answer {
        VLMX_TRY_ASSIGN(info, service.make_virtual_mic_default());
        return info.to_json();
    });
}

Answer undo_default_input(const Context& ctx, const args::Args&) {
    return default_input(ctx, [](defaultinput::DefaultInput& service) -> Answer {
        VLMX_TRY_ASSIGN(info, service.undo());
        return info.to_json();
    });
}

Answer setup_verify_virtual_mic(const Context& ctx, const args::Args& args) {
    VLMX_TRY_ASSIGN(s, ctx.setup());
    VLMX_TRY_ASSIGN(duration, args.optional("durationMs", read_u64));
    // The fallback must match the one in verify_wait_limit, which receives the optional itself.
    // With no duration the check gets 1500 ms and the wait is 9500 ms.
    const std::uint64_t d = duration.value_or(1500);
    // The services are captured by value because a check that overruns its limit goes on using
    // them after this command has answered.
    return blocking_hal("vlmx-verify-mic", verify_wait_limit(duration), [services = s, d]() -> Answer {
        VLMX_TRY_ASSIGN(result, services->audio->verify_virtual_mic(d));
        return setupaudio::to_json(result).dump();
    });
}

Answer get_mic_permission(const Context& ctx, const args::Args&) {
    VLMX_TRY_ASSIGN(s, ctx.setup());
    return permission_answer(*s->permission);
}

Answer request_mic_permission(const Context& ctx, const args::Args&) {
    VLMX_TRY_ASSIGN(s, ctx.setup());
    auto& source = *s->permission;
    // The request is made only while the user has not decided. A permission already granted or
    // refused is reported as it stands, so repeated calls are harmless.
    if (source.status() == micperm::MicPermission::NotDetermined) {
        if (auto asked = source.request(); !asked) return std::unexpected(asked.error());
    }
    return permission_answer(source);
}

Answer detect_installed_apps(const Context& ctx, const args::Args&) {
    VLMX_TRY_ASSIGN(s, ctx.setup());
    nlohmann::ordered_json out;
    out["zoom"] = setupapps::detect(s->simulated, true);
    return out.dump();
}

Answer open_zoom(const Context& ctx, const args::Args&) {
    VLMX_TRY_ASSIGN(s, ctx.setup());
    // A runner set on the services wins over the context's. The context always has one to give,
    // because it falls back to the system runner.
    const auto& runner = s->runner ? *s->runner : ctx.runner();
    return done(setupapps::open_zoom(s->simulated, true, runner));
}

Answer setup_meter_start(const Context& ctx, const args::Args& args) {
    VLMX_TRY_ASSIGN(s, ctx.setup());
    // "input" is optional, and its absence is passed on for the audio service to resolve.
    VLMX_TRY_ASSIGN(input, args.optional("input", args::read_string));
    return done(s->audio->start_meter(input));
}

Answer setup_meter_stop(const Context& ctx, const args::Args&) {
    VLMX_TRY_ASSIGN(s, ctx.setup());
    // Stopping reports no failure, so the answer is null whether or not a meter was running.
    s->audio->stop_meter();
    return null_answer();
}

// The test recording uses the controller's settings as they are at this moment. They are read back
// from the JSON in the app state, so settings that do not parse end the command before recording
// starts.
Answer setup_record_start(const Context& ctx, const args::Args& args) {
    VLMX_TRY_ASSIGN(c, ctx.controller());
    VLMX_TRY_ASSIGN(s, ctx.setup());
    VLMX_TRY_ASSIGN(input, args.optional("input", args::read_string));
    auto settings =
        controller::Controller::parse_settings(nlohmann::json::parse(c->app_state().settings_json));
    if (!settings) return std::unexpected(settings.error());
    return done(s->audio->start_record(input, std::move(*settings)));
}

Answer setup_play(const Context& ctx, const args::Args& args) {
    VLMX_TRY_ASSIGN(s, ctx.setup());
    VLMX_TRY_ASSIGN(tracks, args.required("tracks", read_setup_tracks));
    VLMX_TRY_ASSIGN(output, args.optional("output", args::read_string));
    // The list is moved because it is not needed again here. Both arguments have been read by now,
    // so a bad "output" cannot leave playback half started.
    return done(s->audio->play(std::move(tracks), output));
}

Answer setup_play_stop(const Context& ctx, const args::Args&) {
    VLMX_TRY_ASSIGN(s, ctx.setup());
    s->audio->stop_play();
    return null_answer();
}

Answer setup_cleanup(const Context& ctx, const args::Args&) {
    VLMX_TRY_ASSIGN(s, ctx.setup());
    s->audio->cleanup();
    return null_answer();
}

}  // namespace commands
