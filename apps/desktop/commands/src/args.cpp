/*
 * Looks up command arguments by key, converts JSON values to typed ones and words the errors. A
 * reader sees a single value, so its message names neither key nor command; invalid() builds the
 * text that carries both.
 */
#include "commands/args.hpp"

#include <fmt/format.h>

namespace commands::args {

namespace {

// The number 5 where a boolean is wanted gives "invalid type: number, expected a boolean".
std::string type_error(const nlohmann::json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", value.type_name(), expected);
}

}  // namespace

std::string missing_key(std::string_view command, std::string_view key) {
    return fmt::format("command {} missing required key {}", command, key);
}

std::string invalid(std::string_view key, std::string_view command, std::string_view message) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, message);
}

// Nothing is coerced: 0, 1 and "true" are all refused.
std::expected<bool, std::string> read_bool(const nlohmann::json& value) {
    if (!value.is_boolean()) return std::unexpected(type_error(value, "a boolean"));
    return value.get<bool>();
}

std::expected<std::string, std::string> read_string(const nlohmann::json& value) {
    if (!value.is_string()) return std::unexpected(type_error(value, "a string"));
    return value.get<std::string>();
}

// Accepts whatever is there, null included, and leaves the checking to the caller's own parser.
std::expected<nlohmann::json, std::string> read_any(const nlohmann::json& value) { return value; }

std::expected<api::Tracks, std::string> read_tracks(const nlohmann::json& value) {
    if (!value.is_string()) return std::unexpected(type_error(value, "a string"));
    // get_ref throws on another type, so the string check above has to come first.
    const auto& text = value.get_ref<const std::string&>();
    if (text == "original") return api::Tracks::Original;
    if (text == "processed") return api::Tracks::Processed;
    if (text == "both") return api::Tracks::Both;
    return std::unexpected(
        fmt::format("unknown variant `{}`, expected one of `original`, `processed`, `both`", text));
}

// The result points into args_ and must not be used after it is gone. A key that is present with
// the value null gives a pointer to that null, not nullptr.
const nlohmann::json* Args::find(std::string_view key) const {
    // Arguments that are not an object, such as null, count as having no keys.
    if (!args_.is_object()) return nullptr;
    const auto it = args_.find(key);
    return it == args_.end() ? nullptr : &*it;
}

}  // namespace commands::args
