// Starting, stopping, listing and deleting recordings: each answers exactly
// what the recording operation answered.
#include "commands/handlers.hpp"
#include "records/json_writer.hpp"

namespace commands {

namespace {

std::string takes_json(const std::vector<api::RecordingTake>& takes) {
    api::JsonWriter out;
    out.begin_array();
    for (const auto& take : takes) take.write(out);
    out.end_array();
    return out.take();
}

}  // namespace

Answer start_recording(const Context& ctx, const args::Args& args) {
    auto c = ctx.controller();
    if (!c) return std::unexpected(c.error());
    auto tracks = args.required("tracks", args::read_tracks);
    if (!tracks) return std::unexpected(tracks.error());
    auto state = ctx.recordings().start_recording(*tracks);
    if (!state) return std::unexpected(state.error());
    return state->to_json();
}

Answer stop_recording(const Context& ctx, const args::Args&) {
    auto c = ctx.controller();
    if (!c) return std::unexpected(c.error());
    auto summary = ctx.recordings().stop_recording();
    if (!summary) return std::unexpected(summary.error());
    return summary->to_json();
}

Answer list_recordings(const Context& ctx, const args::Args&) {
    auto c = ctx.controller();
    if (!c) return std::unexpected(c.error());
    return takes_json(ctx.recordings().list_all((*c)->config().recordings_dir));
}

Answer delete_recording(const Context& ctx, const args::Args& args) {
    auto c = ctx.controller();
    if (!c) return std::unexpected(c.error());
    auto id = args.required("id", args::read_string);
    if (!id) return std::unexpected(id.error());
    auto takes = ctx.recordings().delete_recording(*id);
    if (!takes) return std::unexpected(takes.error());
    return takes_json(*takes);
}

}  // namespace commands
