// Showing a file in the file manager and choosing a background sound file.
#include "commands/file_url.hpp"
#include "commands/handlers.hpp"
#include "commands/reveal.hpp"
#include "records/json_writer.hpp"
#include "vlmx/try.hpp"

#include <fmt/format.h>

namespace commands {

namespace {

// The dialog title comes first, then a single named filter. Its extensions are written without the
// leading dot.
FileDialogRequest audio_file_request() {
    return {"Choose a background sound",
            {{"Audio files",
              {"wav", "mp3", "flac", "ogg", "oga", "opus", "m4a", "mp4", "aac", "aif", "aiff", "caf", "mkv",
               "webm"}}}};
}

// File names on Linux can hold arbitrary bytes, whereas JSON text has to be valid Unicode, so the
// text is decoded before it is quoted.
Answer json_text(std::string_view text) {
    std::string out;
    api::append_json_string(out, virtual_mic::runner::decode_lossy(text));
    return out;
}

}  // namespace

Answer reveal_path(const Context& ctx, const args::Args& args) {
    VLMX_TRY_ASSIGN(path, args.required("path", args::read_string));
    // Success has nothing to report, so the answer is a JSON null; a failure comes back as the
    // error.
    VLMX_TRY(reveal::reveal_path(ctx.runner(), path));
    return std::string(JSON_NULL);
}

Answer pick_audio_file(const Context& ctx, const args::Args&) {
    VLMX_TRY_ASSIGN(app, ctx.app());
    const auto picked = app->pick_file(audio_file_request());
    // Coming back from the dialog without a file is a normal outcome, answered with null and not
    // with an error.
    if (!picked) return std::string(JSON_NULL);
    // A plain path is used directly and only a URL needs converting. The std::get below relies on
    // PickedUrl being the one other alternative; a further one would make it throw.
    if (const auto* path = std::get_if<PickedPath>(&*picked)) return json_text(path->path);
    auto converted = file_url::to_path(std::get<PickedUrl>(*picked).url);
    if (!converted)
        return std::unexpected(fmt::format("Could not use the chosen file: {}", converted.error()));
    return json_text(*converted);
}

}  // namespace commands
