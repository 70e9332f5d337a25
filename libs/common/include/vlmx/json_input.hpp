// Reading JSON that comes from outside the process (command lines, the page,
// files a person may have edited): nesting is bounded before any value is
// built, because the JSON library copies and compares values recursively.
#pragma once
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vlmx {

// At most this many arrays and objects nest in one document (the document
// itself is the first).
inline constexpr std::size_t kMaxJsonDepth = 127;

// Line (from 1) and column (from 0) of the byte at `offset`.
struct TextPosition {
    std::size_t line = 1;
    std::size_t column = 0;
};
TextPosition position_at(std::string_view text, std::size_t offset);

// "{reason} at line L column C": the form every reader of outside text uses.
std::string located(std::string_view reason, TextPosition position);

// Where the first array or object beyond kMaxJsonDepth opens, if one does.
// Brackets inside strings do not count; a text whose string never ends has
// no brackets after its quote, which the parser refuses anyway.
std::optional<std::size_t> too_deep_at(std::string_view text);

// Parses one JSON document. Refused: a document nested beyond kMaxJsonDepth
// ("recursion limit exceeded at line L column C") and any syntax error (the
// parser's reason, at its line and column).
std::expected<nlohmann::json, std::string> parse_json(std::string_view text);

}  // namespace vlmx
