// A JSON reader for texts the shell keeps or receives as records: white space
// may surround the one value, anything else after it is an error, and a key
// given twice in one object is refused. Errors carry the line and column
// where reading stopped.
#pragma once
#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <map>
#include <string>
#include <string_view>

namespace strict_json {

struct Position {
    std::size_t line = 1;
    std::size_t column = 0;
};

struct Document {
    nlohmann::json value;
    // Where the value of each member of a top-level object ends, so that
    // a reader of the record can say where a bad member stands.
    std::map<std::string, Position, std::less<>> member_end;
    // Where the whole value ends.
    Position end;
};

std::expected<Document, std::string> parse(std::string_view text);

// The library's message without its "[json.exception...] " tag.
std::string message_of(const nlohmann::json::exception& error);

// "{message} at line {line}, column {column}".
std::string located(std::string_view message, Position position);

}  // namespace strict_json
