// The processing mode, on and off, the noise-removal quality and the global
// shortcut: the governor does the work, every command answers the
// processing state the controller keeps.
#include "commands/handlers.hpp"
#include "controller/status/processing_state_json.hpp"
#include "modes.hpp"

namespace commands {

namespace {

constexpr const char* kNoModes = "Processing modes are not available in this run.";

Answer processing_answer(controller::Controller& c) {
    auto state = c.processing_state();
    if (!state) return std::unexpected(kNoModes);
    return processing::to_json(*state);
}

// The governor first (before any argument), then the controller.
struct ModeParams {
    GovernorAccess governor;
    controller::Controller* controller = nullptr;
};

std::expected<ModeParams, std::string> mode_params(const Context& ctx) {
    auto app = ctx.app();
    if (!app) return std::unexpected(app.error());
    auto governor = ctx.governor();
    if (!governor) return std::unexpected(kNoModes);
    auto c = ctx.controller();
    if (!c) return std::unexpected(c.error());
    return ModeParams{std::move(*governor), *c};
}

Answer set_mode_and_answer(const ModeParams& params, processing::ProcessingMode mode) {
    auto set = params.governor.governor->set_mode(mode);
    if (!set) return std::unexpected(set.error());
    return processing_answer(*params.controller);
}

}  // namespace

Answer get_processing_state(const Context& ctx, const args::Args&) {
    auto c = ctx.controller();
    if (!c) return std::unexpected(c.error());
    auto state = (*c)->processing_state();
    if (!state) return std::string(JSON_NULL);
    return processing::to_json(*state);
}

Answer set_processing_mode(const Context& ctx, const args::Args& args) {
    auto params = mode_params(ctx);
    if (!params) return std::unexpected(params.error());
    auto mode = args.required("mode", processing::mode_from_json);
    if (!mode) return std::unexpected(mode.error());
    return set_mode_and_answer(*params, *mode);
}

Answer set_processing_enabled(const Context& ctx, const args::Args& args) {
    auto params = mode_params(ctx);
    if (!params) return std::unexpected(params.error());
    auto enabled = args.required("enabled", args::read_bool);
    if (!enabled) return std::unexpected(enabled.error());
    auto target = processing::ProcessingMode::Off;
    if (*enabled) {
        auto store = ctx.prefs();
        if (!store) return std::unexpected(store.error());
        target = modes::switch_on_mode(**store);
    }
    return set_mode_and_answer(*params, target);
}

Answer set_quality(const Context& ctx, const args::Args& args) {
    auto params = mode_params(ctx);
    if (!params) return std::unexpected(params.error());
    auto quality = args.required("quality", processing::quality_from_json);
    if (!quality) return std::unexpected(quality.error());
    auto store = ctx.prefs();
    if (!store) return std::unexpected(store.error());
    const auto old_quality = modes::from_prefs((*store)->quality());
    if (auto saved = (*store)->set_quality(modes::to_prefs(*quality)); !saved)
        return std::unexpected(saved.error());
    if (params->governor.host) params->governor.host->quality_changed(old_quality, *quality);
    params->governor.governor->publish();
    return processing_answer(*params->controller);
}

Answer set_shortcut(const Context& ctx, const args::Args& args) {
    auto params = mode_params(ctx);
    if (!params) return std::unexpected(params.error());
    auto store = ctx.prefs();
    if (!store) return std::unexpected(store.error());
    auto shortcut = args.required("shortcut", args::read_string);
    if (!shortcut) return std::unexpected(shortcut.error());
    const std::string old_text = (*store)->shortcut();
    auto app = ctx.app();
    auto normalised = (*app)->change_shortcut(*shortcut, old_text);
    if (!normalised) return std::unexpected(normalised.error());
    if (auto saved = (*store)->set_shortcut(*normalised); !saved) return std::unexpected(saved.error());
    params->governor.governor->set_shortcut_status(std::nullopt);
    return processing_answer(*params->controller);
}

}  // namespace commands
