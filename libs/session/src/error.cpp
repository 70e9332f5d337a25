/*
 * Turns the session layer's errors into text for people. Each kind of SessionError gets its own
 * sentence, and a JSON error adds its position when it has one.
 */
#include "session/error.hpp"

#include "vlmx/overload.hpp"
#include "vlmx/text.hpp"

namespace session::error {
namespace {

// Paths are bytes; shown to people they are UTF-8 with every invalid
// sequence replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path) {
    return vlmx::encode_utf8(vlmx::decode_utf8(path.native()));
}

}  // namespace

std::string JsonError::text() const {
    if (!position) return message;
    return fmt::format("{} at line {} column {}", message, position->line, position->column);
}

// There is one lambda for each kind and no catch-all, so a newly added kind does not compile until
// it has a text here. Engine and Other pass on the inner error's own message without a prefix.
std::string SessionError::message() const {
    return std::visit(
        vlmx::Overload{
            [](const UnsupportedVersion& e) {
                return fmt::format("unsupported settings version {} (this build understands version 1)",
                                   e.version);
            },
            [](const InvalidPresetName& e) { return fmt::format("invalid preset name: {}", e.reason); },
            [](const NoSuchPreset& e) { return fmt::format("no preset named \"{}\"", e.name); },
            [](const Model& e) { return fmt::format("cannot load the noise-suppression model: {}", e.text); },
            [](const Layer& e) { return fmt::format("layer {}: {}", e.index, e.text); },
            [](const LayerMismatch& e) {
                return fmt::format("the engine's layers do not match the previous settings ({})", e.text);
            },
            [](const Invalid& e) { return e.message; },
            [](const Io& e) { return fmt::format("{}: {}", path_text(e.path), e.error.message()); },
            [](const Json& e) { return fmt::format("invalid settings JSON: {}", e.error.text()); },
            [](const Engine& e) { return e.error.message(); },
            [](const Other& e) { return e.error.message(); },
        },
        kind_);
}

std::string SessionError::alternate_text() const {
    // Only Other has a longer form; for the rest both texts are the same.
    if (const auto* other = get<Other>()) return other->error.full_text();
    return message();
}

}  // namespace session::error
