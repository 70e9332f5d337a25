// Reading and patching the application preferences, deleting all data and
// opening the help pages.
#include "commands/handlers.hpp"
#include "commands/help_links.hpp"
#include "records/prefs_json.hpp"
#include "services/wipe.hpp"
#include "vlmx/try.hpp"

namespace commands {

namespace {

// The wipe's view of the controller.
class WipeTarget final : public wipe::ControllerData {
public:
    // Keeps only a reference, so the controller must outlive this object; delete_all_data()
    // creates one on the stack for a single wipe.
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
    VLMX_TRY_ASSIGN(store, ctx.prefs());
    return prefs::to_json(store->state()).dump();
}

// The app, controller and store are looked up before the patch is read, so a missing service is
// reported ahead of a malformed patch.
Answer set_app_prefs(const Context& ctx, const args::Args& args) {
    auto app = ctx.app();
    if (!app) return std::unexpected(app.error());
    // Only a check that there is a controller; its value is not used.
    VLMX_TRY(ctx.controller());
    VLMX_TRY_ASSIGN(store, ctx.prefs());
    // The patch is parsed in full before the store is touched, so a malformed one changes nothing.
    VLMX_TRY_ASSIGN(patch, args.required("patch", prefs::patch_from_json));
    VLMX_TRY_ASSIGN(state, store->update(patch));
    // Serialised once, so the event and the answer carry the same text. A failed event is ignored,
    // because the store has already taken the update.
    const std::string json = prefs::to_json(state).dump();
    (void)(*app)->emit("app-prefs", json);
    return json;
}

Answer delete_all_data(const Context& ctx, const args::Args& args) {
    VLMX_TRY_ASSIGN(c, ctx.controller());
    VLMX_TRY_ASSIGN(store, ctx.prefs());
    // Read before the wipe starts: a missing or non-boolean flag ends the command with nothing
    // deleted.
    VLMX_TRY_ASSIGN(delete_recordings, args.required("deleteRecordings", args::read_bool));
    WipeTarget target(*c);
    VLMX_TRY(wipe::delete_all_app_data(target, *store, delete_recordings));
    return std::string(JSON_NULL);
}

Answer open_help_link(const Context& ctx, const args::Args& args) {
    VLMX_TRY_ASSIGN(key, args.required("key", args::read_string));
    // Uses the default program finder, as only the key and the runner are passed.
    VLMX_TRY(help_links::open(key, ctx.runner()));
    return std::string(JSON_NULL);
}

}  // namespace commands
