/*
 * Turns INI text into named sections of key and value pairs and answers lookups on them. The
 * parser takes one line at a time, remembers the current section name and stores owned copies, so
 * the document outlives the input text. Lookups are linear scans in insertion order. The first
 * malformed line ends the parse with an error that carries its number.
 */
#include "sievenet/ini.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace sievenet {

namespace {

// Newline is missing from the set because parse() splits on it first; carriage return is present,
// so lines ending in CRLF parse the same. "  a b \r" has first = 2 and last = 4, which gives "a
// b".
std::string_view trim(std::string_view s) {
    constexpr std::string_view space = " \t\r\f\v";
    const auto first = s.find_first_not_of(space);
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = s.find_last_not_of(space);
    return s.substr(first, last - first + 1);
}

}  // namespace

// The view points into the stored value, so a later set() on this section can leave it dangling.
std::optional<std::string_view> IniSection::get(std::string_view key) const {
    for (const auto& [k, v] : entries_) {
        if (k == key) {
            return std::string_view(v);
        }
    }
    return std::nullopt;
}

void IniSection::set(std::string key, std::string value) {
    for (auto& [k, v] : entries_) {
        if (k == key) {
            v = std::move(value);
            return;
        }
    }
    entries_.emplace_back(std::move(key), std::move(value));
}

const IniSection* IniDocument::section(std::string_view name) const {
    auto it = std::ranges::find(sections_, name, &IniSection::name);
    return it == sections_.end() ? nullptr : &*it;
}

IniSection& IniDocument::section_for_write(std::string_view name) {
    auto it = std::ranges::find(sections_, name, &IniSection::name);
    if (it != sections_.end()) {
        return *it;
    }
    return sections_.emplace_back(std::string(name));
}

std::expected<IniDocument, std::string> IniDocument::parse(std::string_view text) {
    IniDocument doc;
    std::string current;
    bool in_section = false;
    std::size_t line_no = 0;
    while (!text.empty()) {
        ++line_no;
        const auto end = text.find('\n');
        const std::string_view raw = text.substr(0, end);
        // A last line without a newline gives npos: raw then takes the whole rest, and the emptied
        // text ends the loop.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);

        const std::string_view line = trim(raw);
        // Comment marks count just at the start of a line; "a = 1 ; x" keeps "1 ; x" as its value.
        if (line.empty() || line.front() == ';' || line.front() == '#') {
            continue;
        }
        if (line.front() == '[') {
            // A lone "[" fails here too, so the size() - 2 below cannot wrap.
            if (line.back() != ']') {
                return std::unexpected(fmt::format("line {}: unterminated section header", line_no));
            }
            current = std::string(trim(line.substr(1, line.size() - 2)));
            in_section = true;
            // Creates the section even if no key follows. A repeated header finds the earlier
            // section, so its keys merge and a later value replaces an earlier one.
            doc.section_for_write(current);
            continue;
        }
        // The first '=' splits the line: "a=b=c" gives key "a" and value "b=c". An empty value is
        // accepted, an empty key is not.
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) {
            return std::unexpected(fmt::format("line {}: expected a section header or key = value", line_no));
        }
        const std::string_view key = trim(line.substr(0, eq));
        if (key.empty()) {
            return std::unexpected(fmt::format("line {}: empty key", line_no));
        }
        IniSection& section = doc.section_for_write(in_section ? current : std::string_view{});
        section.set(std::string(key), std::string(trim(line.substr(eq + 1))));
    }
    return doc;
}

}  // namespace sievenet
