// The room commands: the controller's room operations for the page, and the
// self-test's check that no room code was written to the config folder.
#include <fmt/format.h>

#include "commands/handlers.hpp"
#include "controller/room/roomctl.hpp"
#include "vlmx/try.hpp"

namespace commands {

namespace {

// Pushes a complete, freshly built state to the page, separately from the command's own answer.
void publish_app_state(controller::Controller& c) { c.sink()->app_state(c.app_state()); }

// Exactly "singleAudio" or "speakerTiles".
std::expected<api::RoomMode, std::string> room_mode(std::string_view text) {
    if (text == "singleAudio") return api::RoomMode::SingleAudio;
    if (text == "speakerTiles") return api::RoomMode::SpeakerTiles;
    return std::unexpected(fmt::format("Unknown room mode '{}'. Use 'singleAudio' or 'speakerTiles'.", text));
}

// Accepts 0 to 4294967295 and refuses 4294967296, -1 and 1.5. An unsigned value too large for 64
// signed bits turns negative in the conversion, so the check against 0 refuses it as well.
std::expected<std::uint32_t, std::string> read_u32(const nlohmann::json& value) {
    if (!value.is_number_integer() || value.get<std::int64_t>() < 0 ||
        value.get<std::int64_t>() > 0xFFFFFFFFll)
        return std::unexpected(fmt::format("invalid type: {}, expected u32", value.dump()));
    return static_cast<std::uint32_t>(value.get<std::int64_t>());
}

// Shared by the room commands that answer with a status, so success and failure have the same form
// in each.
Answer status_answer(const std::expected<api::RoomStatus, std::string>& status) {
    if (!status) return std::unexpected(status.error());
    return status->to_json();
}

}  // namespace

// All arguments are read and the mode is checked before anything changes, so a bad call leaves the
// audio output and the room alone.
Answer room_host_start(const Context& ctx, const args::Args& args) {
    VLMX_TRY_ASSIGN(c, ctx.controller());
    VLMX_TRY_ASSIGN(name, args.optional("name", args::read_string));
    VLMX_TRY_ASSIGN(mode_text, args.required("mode", args::read_string));
    VLMX_TRY_ASSIGN(mode, room_mode(mode_text));
    // The startup service is optional and its result is ignored: failing to set a default output
    // does not stop the room from opening.
    if (auto* startup = ctx.startup()) (void)startup->ensure_default_output();
    auto status = c->room_host_start(name, mode);
    // Published before the outcome is examined, so the page also gets the current state after a
    // failed start.
    publish_app_state(*c);
    return status_answer(status);
}

Answer room_join(const Context& ctx, const args::Args& args) {
    VLMX_TRY_ASSIGN(c, ctx.controller());
    VLMX_TRY_ASSIGN(code, args.required("code", args::read_string));
    VLMX_TRY_ASSIGN(host, args.optional("hostAddress", args::read_string));
    if (auto* startup = ctx.startup()) (void)startup->ensure_default_output();
    // The outcome is kept rather than returned at once, so that the state is published on failure
    // too.
    auto status = c->room_join(code, host);
    publish_app_state(*c);
    return status_answer(status);
}

Answer room_leave(const Context& ctx, const args::Args&) {
    VLMX_TRY_ASSIGN(c, ctx.controller());
    auto left = c->room_leave();
    publish_app_state(*c);
    // The error is returned only after the publish above. An early return would leave the page
    // without the new state.
    if (!left) return std::unexpected(left.error());
    return std::string(JSON_NULL);
}

Answer room_kick(const Context& ctx, const args::Args& args) {
    VLMX_TRY_ASSIGN(c, ctx.controller());
    VLMX_TRY_ASSIGN(id, args.required("id", read_u32));
    return status_answer(c->room_kick(id));
}

Answer room_set_mode(const Context& ctx, const args::Args& args) {
    VLMX_TRY_ASSIGN(c, ctx.controller());
    VLMX_TRY_ASSIGN(mode_text, args.required("mode", args::read_string));
    VLMX_TRY_ASSIGN(mode, room_mode(mode_text));
    return status_answer(c->room_set_mode(mode));
}

Answer room_discover(const Context& ctx, const args::Args&) {
    VLMX_TRY_ASSIGN(c, ctx.controller());
    VLMX_TRY_ASSIGN(found, c->discover_rooms());
    std::string out = "[";
    for (const auto& room : found) {
        // The size is 1 while only "[" has been written, so the first room gets no comma. No rooms
        // gives "[]".
        if (out.size() > 1) out += ',';
        out += room.to_json();
    }
    return out + "]";
}

Answer get_room_status(const Context& ctx, const args::Args&) {
    VLMX_TRY_ASSIGN(c, ctx.controller());
    auto status = c->room_status();
    // Having no room status is a normal answer, JSON null, and not an error.
    if (!status) return std::string(JSON_NULL);
    return status->to_json();
}

// Fails if the code turns up in the settings folder, and otherwise answers the number of files
// there as a bare JSON number. The count lets the caller notice a search that had nothing to look
// through.
Answer selftest_room_code_check(const Context& ctx, const args::Args& args) {
    VLMX_TRY_ASSIGN(c, ctx.controller());
    VLMX_TRY_ASSIGN(flag, ctx.selftest());
    if (!flag) return std::unexpected("The self-test is not enabled.");
    auto code = args.required("code", args::read_string);
    if (!code) return std::unexpected(code.error());
    // Flushed before the search, so that settings still waiting to be saved are part of what is
    // searched.
    c->saver().flush();
    const auto folder = c->config().settings_path.parent_path();
    if (folder.empty()) return std::unexpected("The config folder is not known.");
    // The message names the folder but does not repeat the code.
    if (roomctl::dir_contains_code(folder, *code))
        return std::unexpected(fmt::format("The room code was found in a file under {}.", folder.string()));
    return std::to_string(roomctl::count_files(folder));
}

}  // namespace commands
