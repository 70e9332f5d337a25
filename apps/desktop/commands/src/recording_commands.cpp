// Starting, stopping, listing and deleting recordings: each answers exactly
// what the recording operation answered.
#include "commands/handlers.hpp"
#include "records/json_writer.hpp"
#include "vlmx/try.hpp"

namespace commands {

namespace {

// An empty list still becomes "[]", so the page can rely on getting an array.
std::string takes_json(const std::vector<api::RecordingTake>& takes) {
    api::JsonWriter out;
    out.begin_array();
    for (const auto& take : takes) take.write(out);
    out.end_array();
    return out.take();
}

}  // namespace

// The controller is only checked for here, not used. A missing one is therefore reported ahead of
// a bad "tracks" argument.
Answer start_recording(const Context& ctx, const args::Args& args) {
    VLMX_TRY(ctx.controller());
    VLMX_TRY_ASSIGN(tracks, args.required("tracks", args::read_tracks));
    VLMX_TRY_ASSIGN(state, ctx.recordings().start_recording(tracks));
    return state.to_json();
}

Answer stop_recording(const Context& ctx, const args::Args&) {
    VLMX_TRY(ctx.controller());
    VLMX_TRY_ASSIGN(summary, ctx.recordings().stop_recording());
    return summary.to_json();
}

// The listing has no error path of its own. Only a missing controller ends it early, because the
// folder to list comes from the controller's config.
Answer list_recordings(const Context& ctx, const args::Args&) {
    VLMX_TRY_ASSIGN(c, ctx.controller());
    return takes_json(ctx.recordings().list_all(c->config().recordings_dir));
}

Answer delete_recording(const Context& ctx, const args::Args& args) {
    VLMX_TRY(ctx.controller());
    // An id that cannot be read ends the command here, before the delete is asked for.
    VLMX_TRY_ASSIGN(id, args.required("id", args::read_string));
    VLMX_TRY_ASSIGN(takes, ctx.recordings().delete_recording(id));
    return takes_json(takes);
}

}  // namespace commands
