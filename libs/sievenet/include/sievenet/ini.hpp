// The model configuration file: named sections in file order, each an ordered
// list of key = value texts. Values are kept as written (trimmed); callers
// parse the numbers they need.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sievenet {

class IniSection {
public:
    explicit IniSection(std::string name) : name_(std::move(name)) {}

    const std::string& name() const { return name_; }
    const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }
    std::optional<std::string_view> get(std::string_view key) const;
    // A repeated key keeps its first place and takes the later value.
    void set(std::string key, std::string value);

private:
    std::string name_;
    std::vector<std::pair<std::string, std::string>> entries_;
};

class IniDocument {
public:
    // Lines are section headers "[name]", "key = value" (the value may be
    // empty), blank, or comments starting with ';' or '#'. Keys before the
    // first header belong to a section with an empty name. A repeated header
    // continues the earlier section. Any other line is an error naming it.
    static std::expected<IniDocument, std::string> parse(std::string_view text);

    const std::vector<IniSection>& sections() const { return sections_; }
    const IniSection* section(std::string_view name) const;
    bool empty() const { return sections_.empty(); }

private:
    IniSection& section_for_write(std::string_view name);

    std::vector<IniSection> sections_;
};

}  // namespace sievenet
