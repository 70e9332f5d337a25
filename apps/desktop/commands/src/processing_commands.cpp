// The processing mode, on and off, the noise-removal quality and the global
// shortcut: the governor does the work, every command answers the
// processing state the controller keeps.
#include "commands/handlers.hpp"
#include "controller/status/processing_state_json.hpp"
#include "modes.hpp"
#include "vlmx/try.hpp"

namespace commands {

namespace {

// Used both when there is no governor and when the controller keeps no processing state.
constexpr const char* kNoModes = "Processing modes are not available in this run.";

// For commands that change something, a missing state is an error; get_processing_state() answers
// null in the same case.
Answer processing_answer(controller::Controller& c) {
    auto state = c.processing_state();
    if (!state) return std::unexpected(kNoModes);
    return processing::to_json(*state);
}

// The governor first (before any argument), then the controller.
struct ModeParams {
    GovernorAccess governor;
    // Not owned; it is valid for the command that obtained it.
    controller::Controller* controller = nullptr;
};

// Common start of the changing commands. Without a governor they fail with the same message even
// if their argument is malformed too, because callers read arguments only after this.
std::expected<ModeParams, std::string> mode_params(const Context& ctx) {
    VLMX_TRY(ctx.app());
    auto governor = ctx.governor();
    if (!governor) return std::unexpected(kNoModes);
    VLMX_TRY_ASSIGN(c, ctx.controller());
    return ModeParams{std::move(*governor), c};
}

// The state is read after the governor has accepted the mode; if it refuses, its error is the
// answer.
Answer set_mode_and_answer(const ModeParams& params, processing::ProcessingMode mode) {
    VLMX_TRY(params.governor.governor->set_mode(mode));
    return processing_answer(*params.controller);
}

}  // namespace

Answer get_processing_state(const Context& ctx, const args::Args&) {
    VLMX_TRY_ASSIGN(c, ctx.controller());
    auto state = c->processing_state();
    // No processing state is a valid answer to a plain query, so it gives null.
    if (!state) return std::string(JSON_NULL);
    return processing::to_json(*state);
}

Answer set_processing_mode(const Context& ctx, const args::Args& args) {
    VLMX_TRY_ASSIGN(params, mode_params(ctx));
    VLMX_TRY_ASSIGN(mode, args.required("mode", processing::mode_from_json));
    return set_mode_and_answer(params, mode);
}

Answer set_processing_enabled(const Context& ctx, const args::Args& args) {
    VLMX_TRY_ASSIGN(params, mode_params(ctx));
    VLMX_TRY_ASSIGN(enabled, args.required("enabled", args::read_bool));
    // Switching off needs no preferences, so the store is looked up only when switching on. With a
    // last mode of AlwaysOn, enabling returns to AlwaysOn; a stored Off gives Automatic.
    auto target = processing::ProcessingMode::Off;
    if (enabled) {
        VLMX_TRY_ASSIGN(store, ctx.prefs());
        target = modes::switch_on_mode(*store);
    }
    return set_mode_and_answer(params, target);
}

// The steps run in a fixed order: save, tell the host, publish, answer. A failed save ends the
// command before anyone hears of the new quality.
Answer set_quality(const Context& ctx, const args::Args& args) {
    auto params = mode_params(ctx);
    if (!params) return std::unexpected(params.error());
    auto quality = args.required("quality", processing::quality_from_json);
    if (!quality) return std::unexpected(quality.error());
    VLMX_TRY_ASSIGN(store, ctx.prefs());
    // Must be read before the save overwrites it, because the host is given both the old and the
    // new quality.
    const auto old_quality = modes::from_prefs(store->quality());
    if (auto saved = store->set_quality(modes::to_prefs(*quality)); !saved)
        return std::unexpected(saved.error());
    // The host is optional. It is called even when old and new quality are equal, since nothing
    // here compares them.
    if (params->governor.host) params->governor.host->quality_changed(old_quality, *quality);
    params->governor.governor->publish();
    return processing_answer(*params->controller);
}

Answer set_shortcut(const Context& ctx, const args::Args& args) {
    auto params = mode_params(ctx);
    if (!params) return std::unexpected(params.error());
    VLMX_TRY_ASSIGN(store, ctx.prefs());
    auto shortcut = args.required("shortcut", args::read_string);
    if (!shortcut) return std::unexpected(shortcut.error());
    // A copy taken before anything changes, as the app needs the shortcut being replaced as well
    // as the new one.
    const std::string old_text = store->shortcut();
    // Not checked here: mode_params() has already ended the command if there is no app.
    auto app = ctx.app();
    // The app takes the shortcut first, and only what it accepted is saved, in the normalised
    // spelling it returned. A refused shortcut therefore never reaches the preferences.
    VLMX_TRY_ASSIGN(normalised, (*app)->change_shortcut(*shortcut, old_text));
    if (auto saved = store->set_shortcut(normalised); !saved) return std::unexpected(saved.error());
    // Reached only when both the change and the save succeeded; passing nullopt leaves no shortcut
    // status set.
    params->governor.governor->set_shortcut_status(std::nullopt);
    return processing_answer(*params->controller);
}

}  // namespace commands
