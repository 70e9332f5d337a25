#include "vlmx/json_input.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace vlmx {
namespace {

// The parser echoes what it last read, which can be a whole long token.
constexpr std::size_t kMaxReasonBytes = 160;

// The reason of a parse error without the library's tag and its own position
// (given again, in our form, by the caller).
std::string reason_of(std::string_view what) {
    if (const auto tag_end = what.find("] "); what.starts_with("[json.") && tag_end != std::string_view::npos)
        what.remove_prefix(tag_end + 2);
    if (const auto colon = what.find(": ");
        what.starts_with("parse error") && colon != std::string_view::npos)
        what.remove_prefix(colon + 2);
    if (what.size() <= kMaxReasonBytes) return std::string(what);
    return std::string(what.substr(0, kMaxReasonBytes)) + "…";
}

// The library's own document builder, told to keep where reading stopped:
// it throws number overflows without a position otherwise.
class Builder : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
public:
    explicit Builder(nlohmann::json& out) : json_sax_dom_parser(out, false) {}

    template <class Exception>
    bool parse_error(std::size_t position, const std::string&, const Exception& error) {
        stopped_at = position;
        reason = reason_of(error.what());
        return false;
    }

    std::size_t stopped_at = 0;  // characters read, the one that failed included
    std::string reason;
};

}  // namespace

TextPosition position_at(std::string_view text, std::size_t offset) {
    const std::string_view read = text.substr(0, std::min(offset, text.size()));
    TextPosition position;
    position.line = 1 + static_cast<std::size_t>(std::count(read.begin(), read.end(), '\n'));
    const std::size_t line_start = read.rfind('\n');
    position.column = line_start == std::string_view::npos ? read.size() : read.size() - line_start - 1;
    return position;
}

std::string located(std::string_view reason, TextPosition position) {
    return fmt::format("{} at line {} column {}", reason, position.line, position.column);
}

std::optional<std::size_t> too_deep_at(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxJsonDepth) return i;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return std::nullopt;
}

std::expected<nlohmann::json, std::string> parse_json(std::string_view text) {
    if (const auto at = too_deep_at(text))
        return std::unexpected(located("recursion limit exceeded", position_at(text, *at + 1)));
    nlohmann::json value;
    Builder builder(value);
    if (!nlohmann::json::sax_parse(text, &builder)) {
        return std::unexpected(
            located(builder.reason, position_at(text, std::max<std::size_t>(builder.stopped_at, 1))));
    }
    return value;
}

}  // namespace vlmx
