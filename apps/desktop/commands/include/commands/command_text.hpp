// Reading one command sent as text, {"cmd":"…","args":{…},"id":…}, by the
// page or a line of the command shell: bounded in size and nesting before
// anything is built, and refused with what was wrong and where.
#pragma once
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace commands {

// The largest command text read: a settings record (at most a megabyte as a
// file) and its envelope fit with room to spare.
inline constexpr std::size_t kMaxCommandBytes = 2 << 20;

struct CommandText {
    std::string name;
    nlohmann::json args = nlohmann::json::object();  // as sent; {} when the command has none
    nlohmann::json id;                               // null when the command has none
};

// The command of `text`, or the reason it is not one ("… at line L column C"
// for a syntax or nesting fault).
std::expected<CommandText, std::string> read_command_text(std::string_view text);

}  // namespace commands
