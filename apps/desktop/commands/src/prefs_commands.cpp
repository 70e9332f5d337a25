// Reading and patching the application preferences, deleting all data and
// opening the help pages.
#include "commands/handlers.hpp"
#include "commands/help_links.hpp"
#include "records/prefs_json.hpp"
#include "services/wipe.hpp"

namespace commands {

namespace {

// The wipe's view of the controller.
class WipeTarget final : public wipe::ControllerData {
public:
    explicit WipeTarget(controller::Controller& controller) : controller_(controller) {}
    std::expected<void, std::string> delete_all_data(bool delete_recordings) override {
        return controller_.delete_all_data(delete_recordings);
    }
    std::filesystem::path settings_path() const override { return controller_.config().settings_path; }

private:
    controller::Controller& controller_;
};

}  // namespace

Answer get_app_prefs(const Context& ctx, const args::Args&) {
    auto store = ctx.prefs();
    if (!store) return std::unexpected(store.error());
    return prefs::to_json((*store)->state()).dump();
}

Answer set_app_prefs(const Context& ctx, const args::Args& args) {
    auto app = ctx.app();
    if (!app) return std::unexpected(app.error());
    auto c = ctx.controller();
    if (!c) return std::unexpected(c.error());
    auto store = ctx.prefs();
    if (!store) return std::unexpected(store.error());
    auto patch = args.required("patch", prefs::patch_from_json);
    if (!patch) return std::unexpected(patch.error());
    auto state = (*store)->update(*patch);
    if (!state) return std::unexpected(state.error());
    const std::string json = prefs::to_json(*state).dump();
    (void)(*app)->emit("app-prefs", json);
    return json;
}

Answer delete_all_data(const Context& ctx, const args::Args& args) {
    auto c = ctx.controller();
    if (!c) return std::unexpected(c.error());
    auto store = ctx.prefs();
    if (!store) return std::unexpected(store.error());
    auto delete_recordings = args.required("deleteRecordings", args::read_bool);
    if (!delete_recordings) return std::unexpected(delete_recordings.error());
    WipeTarget target(**c);
    auto wiped = wipe::delete_all_app_data(target, **store, *delete_recordings);
    if (!wiped) return std::unexpected(wiped.error());
    return std::string(JSON_NULL);
}

Answer open_help_link(const Context& ctx, const args::Args& args) {
    auto key = args.required("key", args::read_string);
    if (!key) return std::unexpected(key.error());
    auto opened = help_links::open(*key, ctx.runner());
    if (!opened) return std::unexpected(opened.error());
    return std::string(JSON_NULL);
}

}  // namespace commands
