/*
 * Reads one command, written as a JSON object, into its name, arguments and id, and gives a short
 * reason when the text does not fit.
 */
#include "commands/command_text.hpp"

#include <fmt/format.h>

#include "vlmx/json_input.hpp"

namespace commands {

std::expected<CommandText, std::string> read_command_text(std::string_view text) {
    // Checked before parsing, so that oversized text costs no parse.
    if (text.size() > kMaxCommandBytes)
        return std::unexpected(fmt::format("longer than {} bytes", kMaxCommandBytes));
    auto parsed = vlmx::parse_json(text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    nlohmann::json& line = *parsed;
    if (!line.is_object()) return std::unexpected(std::string("not a JSON object"));
    const auto cmd = line.find("cmd");
    if (cmd == line.end()) return std::unexpected(std::string("`cmd` is missing"));
    if (!cmd->is_string()) return std::unexpected(std::string("`cmd` is not a string"));
    CommandText command;
    command.name = cmd->get<std::string>();
    // Arguments and id are optional: a missing key leaves the field at its default, while an
    // explicit null is taken over as a value. Moving is fine because the parsed object is local
    // and dropped on return.
    if (const auto args = line.find("args"); args != line.end()) command.args = std::move(*args);
    if (const auto id = line.find("id"); id != line.end()) command.id = std::move(*id);
    return command;
}

}  // namespace commands
