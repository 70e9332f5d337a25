/*
 * Reads and writes the preferences file, writes the preferences state as JSON, and reads partial
 * updates. from_file_text parses strictly, then a MemberReader copies known members into a record
 * that already holds defaults, so absent keys keep them and wrong types fail with a position. Two
 * repairs follow, for the last-on mode and a blank shortcut. The patch path differs: null counts
 * as absent there, and its type errors carry no position.
 */
#include "records/prefs_json.hpp"

#include <fmt/format.h>

#include <map>

#include "records/strict_json.hpp"
#include "vlmx/text.hpp"

namespace prefs {
namespace {

using json = nlohmann::json;

std::string invalid_type(const json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", value.type_name(), expected);
}

// Reads the members of one object; each error names where the member ends.
class MemberReader {
public:
    explicit MemberReader(const strict_json::Document& document)
        : object_(document.value), ends_(document.member_end) {}

    // Returns a pointer into the document, or nullptr when the key is absent. A member that is
    // present but null gives a valid pointer, so callers must test for null themselves.
    const json* find(std::string_view key) const {
        auto it = object_.find(key);
        return it == object_.end() ? nullptr : &*it;
    }

    std::string error(std::string_view key, std::string_view message) const {
        auto end = ends_.find(key);
        // A key with no recorded end falls back to a default position, so an error can still be
        // built.
        return strict_json::located(message, end == ends_.end() ? strict_json::Position{} : end->second);
    }

    // Leaves `out` alone when the key is absent.
    std::expected<void, std::string> boolean(std::string_view key, bool& out) const {
        const json* value = find(key);
        if (!value) return {};
        if (!value->is_boolean()) return std::unexpected(error(key, invalid_type(*value, "a boolean")));
        out = value->get<bool>();
        return {};
    }

    std::expected<void, std::string> text(std::string_view key, std::string& out) const {
        const json* value = find(key);
        if (!value) return {};
        if (!value->is_string()) return std::unexpected(error(key, invalid_type(*value, "a string")));
        out = value->get<std::string>();
        return {};
    }

    template <typename Enum>
    std::expected<void, std::string> variant(std::string_view key, Enum& out,
                                             std::optional<Enum> (*from_text)(std::string_view),
                                             std::string_view expected) const {
        std::string text;
        // Must come before the text read: for an absent key that read succeeds and leaves the
        // local string empty, which would then fail as an unknown variant instead of keeping the
        // default.
        if (!find(key)) return {};
        // The local string hides the method of the same name, hence this->.
        if (auto read = this->text(key, text); !read) return read;
        auto parsed = from_text(text);
        if (!parsed) {
            return std::unexpected(
                error(key, fmt::format("unknown variant `{}`, expected {}", text, expected)));
        }
        out = *parsed;
        return {};
    }

private:
    const json& object_;
    const std::map<std::string, strict_json::Position, std::less<>>& ends_;
};

// Success with an empty optional means no input is stored, whether the key is absent or null. Once
// an object is present, both of its fields are required and must be strings, so a half-filled
// input is never returned.
std::expected<std::optional<StoredInput>, std::string> stored_input(const MemberReader& top) {
    constexpr std::string_view key = "previousDefaultInput";
    const json* value = top.find(key);
    if (!value || value->is_null()) return std::nullopt;
    if (!value->is_object()) return std::unexpected(top.error(key, invalid_type(*value, "a stored input")));
    // Errors inside the object point at the end of the whole member.
    StoredInput input;
    for (auto [field, out] : {std::pair{"uid", &input.uid}, std::pair{"name", &input.name}}) {
        auto member = value->find(field);
        if (member == value->end()) {
            return std::unexpected(top.error(key, fmt::format("missing field `{}`", field)));
        }
        if (!member->is_string()) return std::unexpected(top.error(key, invalid_type(*member, "a string")));
        *out = member->get<std::string>();
    }
    return input;
}

}  // namespace

// Uses ordered_json so that members appear in the file in the order assigned here. The keys and
// words must match those from_file_text reads.
std::expected<std::string, std::string> to_file_text(const AppPrefs& record) {
    nlohmann::ordered_json out;
    out["loginInitialised"] = record.login_initialised;
    out["autoStartEngine"] = record.auto_start_engine;
    out["startHidden"] = record.start_hidden;
    out["setupCompleted"] = record.setup_completed;
    if (record.previous_default_input) {
        nlohmann::ordered_json input;
        input["uid"] = record.previous_default_input->uid;
        input["name"] = record.previous_default_input->name;
        out["previousDefaultInput"] = std::move(input);
    } else {
        // Written as an explicit null, which stored_input reads back as no input.
        out["previousDefaultInput"] = nullptr;
    }
    out["processingMode"] = mode_text(record.processing_mode);
    out["lastOnMode"] = mode_text(record.last_on_mode);
    out["quality"] = quality_text(record.quality);
    out["shortcut"] = record.shortcut;
    try {
        // dump throws on strings that are not valid UTF-8, so the call sits inside the try.
        return out.dump(2);
    } catch (const nlohmann::json::exception& e) {
        // Text that is not UTF-8 cannot be written as JSON.
        return std::unexpected(strict_json::message_of(e));
    }
}

std::expected<AppPrefs, std::string> from_file_text(std::string_view text) {
    auto document = strict_json::parse(text);
    if (!document) return std::unexpected(document.error());
    const json& top = document->value;
    if (!top.is_object()) {
        return std::unexpected(
            strict_json::located(invalid_type(top, "the preferences object"), document->end));
    }
    const MemberReader reader(*document);

    AppPrefs record;
    // A file without this key counts as setup already completed, so {} gives true. The read below
    // then overwrites the value when the key exists, so this line has to run first.
    record.setup_completed = !top.contains("setupCompleted");
    constexpr std::string_view modes = "one of `automatic`, `alwaysOn`, `off`";
    // All the reads run while the list is being built, before the loop looks at any result. With
    // several bad members, the error returned is therefore the first in this list, not the first
    // in the file. The record may be partly filled by then, but it is not returned after an error.
    for (auto step : {
             reader.boolean("loginInitialised", record.login_initialised),
             reader.boolean("autoStartEngine", record.auto_start_engine),
             reader.boolean("startHidden", record.start_hidden),
             reader.boolean("setupCompleted", record.setup_completed),
             reader.variant("processingMode", record.processing_mode, &mode_from_text, modes),
             reader.variant("lastOnMode", record.last_on_mode, &mode_from_text, modes),
             reader.variant("quality", record.quality, &quality_from_text, "`eco` or `max`"),
             reader.text("shortcut", record.shortcut),
         }) {
        if (!step) return std::unexpected(step.error());
    }
    auto input = stored_input(reader);
    if (!input) return std::unexpected(input.error());
    record.previous_default_input = std::move(*input);

    // The last-on mode must name a mode that is on, so a stored "off" is replaced by Automatic.
    // This runs after the reads so that it sees the stored value.
    if (record.last_on_mode == ProcessingMode::Off) record.last_on_mode = ProcessingMode::Automatic;
    // Trimming serves only the test: a shortcut of spaces becomes the default, while one with text
    // keeps its surrounding spaces.
    if (vlmx::trim_white_space(record.shortcut).empty()) record.shortcut = default_shortcut;
    return record;
}

nlohmann::ordered_json to_json(const AppPrefsState& state) {
    nlohmann::ordered_json out;
    out["openAtLogin"] = state.open_at_login;
    out["openAtLoginSupported"] = state.open_at_login_supported;
    out["autoStartEngine"] = state.auto_start_engine;
    out["startHidden"] = state.start_hidden;
    out["setupCompleted"] = state.setup_completed;
    // Both arms are built as the same JSON type because the conditional operator needs a common
    // one.
    out["note"] = state.note ? nlohmann::ordered_json(*state.note) : nlohmann::ordered_json(nullptr);
    return out;
}

std::expected<PrefsPatch, std::string> patch_from_text(std::string_view text) {
    auto document = strict_json::parse(text);
    if (!document) return std::unexpected(document.error());
    return patch_from_json(document->value);
}

std::expected<PrefsPatch, std::string> patch_from_json(const nlohmann::json& value) {
    if (!value.is_object()) return std::unexpected(invalid_type(value, "a preferences patch"));
    PrefsPatch patch;
    // Each key is paired with a pointer to its patch field, so one loop applies the same rule to
    // them all.
    for (auto [key, out] : {std::pair{"openAtLogin", &patch.open_at_login},
                            std::pair{"autoStartEngine", &patch.auto_start_engine},
                            std::pair{"startHidden", &patch.start_hidden},
                            std::pair{"setupCompleted", &patch.setup_completed}}) {
        auto it = value.find(key);
        // Absent and null both leave the patch field as it was constructed, so
        // {"startHidden":null} changes nothing. Unknown keys are ignored too.
        if (it == value.end() || it->is_null()) continue;
        if (!it->is_boolean()) return std::unexpected(invalid_type(*it, "a boolean"));
        *out = it->get<bool>();
    }
    return patch;
}

}  // namespace prefs
