// Reading a command's arguments out of its JSON argument object, with the
// bridge's two texts: a missing required key, and a value that does not
// decode into its type. Extra keys are ignored.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "records/choices.hpp"

namespace commands::args {

using Decoded = std::expected<void, std::string>;

// "command {} missing required key {}".
std::string missing_key(std::string_view command, std::string_view key);
// "invalid args `{}` for command `{}`: {}".
std::string invalid(std::string_view key, std::string_view command, std::string_view message);

// The readers of one value; each failure is the JSON reader's message.
std::expected<bool, std::string> read_bool(const nlohmann::json& value);
std::expected<std::string, std::string> read_string(const nlohmann::json& value);
std::expected<nlohmann::json, std::string> read_any(const nlohmann::json& value);
std::expected<api::Tracks, std::string> read_tracks(const nlohmann::json& value);

// A command's argument object. `args` that is not an object holds no keys.
class Args {
public:
    Args(std::string_view command, const nlohmann::json& args) : command_(command), args_(args) {}

    template <typename Reader>
    auto required(std::string_view key, Reader read) const
        -> std::expected<typename std::invoke_result_t<Reader, const nlohmann::json&>::value_type,
                         std::string> {
        const nlohmann::json* value = find(key);
        if (!value) return std::unexpected(missing_key(command_, key));
        auto decoded = read(*value);
        if (!decoded) return std::unexpected(invalid(key, command_, decoded.error()));
        return std::move(*decoded);
    }

    // Absent or null is none; anything else decodes like a required value.
    template <typename Reader>
    auto optional(std::string_view key, Reader read) const -> std::expected<
        std::optional<typename std::invoke_result_t<Reader, const nlohmann::json&>::value_type>,
        std::string> {
        const nlohmann::json* value = find(key);
        if (!value || value->is_null()) return std::nullopt;
        auto decoded = read(*value);
        if (!decoded) return std::unexpected(invalid(key, command_, decoded.error()));
        return std::move(*decoded);
    }

    std::string_view command() const { return command_; }

private:
    const nlohmann::json* find(std::string_view key) const;

    std::string_view command_;
    const nlohmann::json& args_;
};

}  // namespace commands::args
