/*
 * Writes the processing state as JSON and reads modes and qualities back from it. Both directions
 * share the word tables: writing uses an enum's number as the index, and reading looks up a word
 * and casts its index back. Input that does not fit comes back as an error text naming what was
 * found and what was expected, not as an exception.
 */
#include "controller/status/processing_state_json.hpp"

#include <fmt/format.h>

#include <array>

#include <nlohmann/json.hpp>

namespace processing {

namespace {

// The position of each word is the number of its enum value, here and in the two tables below.
// Reordering a table or its enum alone would silently swap meanings in both directions.
constexpr std::array<std::string_view, 3> kModes = {"automatic", "alwaysOn", "off"};
constexpr std::array<std::string_view, 2> kQualities = {"eco", "max"};
constexpr std::array<std::string_view, 7> kPhases = {"off",    "sleeping", "waking", "inCall",
                                                     "ending", "on",       "problem"};

// How the reader's messages name a value that is not what it expected.
std::string found(const nlohmann::json& value) {
    using T = nlohmann::json::value_t;
    switch (value.type()) {
        case T::boolean:
            return fmt::format("boolean `{}`", value.get<bool>());
        case T::number_unsigned:
            return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case T::number_integer:
            return fmt::format("integer `{}`", value.get<std::int64_t>());
        case T::number_float:
            return fmt::format("floating point `{}`", value.get<double>());
        case T::string:
            // dump supplies the quotes and escapes, so the found text appears as it would in JSON.
            return fmt::format("string {}", value.dump());
        case T::array:
        case T::binary:
            return "sequence";
        case T::object:
            return "map";
        default:
            return "null";
    }
}

// Two words read as `eco` or `max`; other counts become a list such as one of `automatic`,
// `alwaysOn`, `off`.
std::string variant_list(std::span<const std::string_view> words) {
    if (words.size() == 2) return fmt::format("`{}` or `{}`", words[0], words[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < words.size(); ++i) out += fmt::format("{}`{}`", i > 0 ? ", " : "", words[i]);
    return out;
}

// The match is exact, including case, so "Eco" is refused. The result is an index into words,
// which callers cast to the enum.
std::expected<std::size_t, std::string> variant(std::string_view text,
                                                std::span<const std::string_view> words) {
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i] == text) return i;
    }
    return std::unexpected(fmt::format("unknown variant `{}`, expected {}", text, variant_list(words)));
}

}  // namespace

// at throws for a number outside the table, so an enum value added without its word is reported
// instead of reading past the end.
std::string_view mode_text(ProcessingMode mode) { return kModes.at(static_cast<std::size_t>(mode)); }
std::string_view quality_text(Quality quality) { return kQualities.at(static_cast<std::size_t>(quality)); }
std::string_view phase_text(ProcessingPhase phase) { return kPhases.at(static_cast<std::size_t>(phase)); }

void write_json(api::JsonWriter& out, const ProcessingState& state) {
    const ProcessingInfo& info = state.info;
    out.begin_object();
    out.key("mode").string(mode_text(info.mode));
    out.key("lastOnMode").string(mode_text(info.last_on_mode));
    out.key("quality").string(quality_text(info.quality));
    out.key("readerActive");
    // Three states share one key: null means the activity could not be determined, which a reader
    // must not treat as false.
    if (info.reader_active == ReaderActive::Unknown) {
        out.null();
    } else {
        out.boolean(info.reader_active == ReaderActive::Yes);
    }
    out.key("ending").boolean(info.ending);
    out.key("detection").string(info.detection_unavailable ? "unavailable" : "coreAudio");
    out.key("shortcut").string(info.shortcut);
    out.key("shortcutError").optional_string(info.shortcut_error);
    out.key("problem").optional_string(info.problem);
    out.key("phase").string(phase_text(state.phase));
    out.key("statusLine").string(state.status_line);
    out.key("on").boolean(state.on);
    out.end_object();
}

std::string to_json(const ProcessingState& state) {
    api::JsonWriter out;
    write_json(out, state);
    return out.take();
}

std::expected<ProcessingMode, std::string> mode_from_json(const nlohmann::json& value) {
    if (!value.is_string())
        return std::unexpected(fmt::format("invalid type: {}, expected a string", found(value)));
    auto index = variant(value.get_ref<const std::string&>(), kModes);
    if (!index) return std::unexpected(index.error());
    return static_cast<ProcessingMode>(*index);
}

// Accepts two forms, a plain string or an object with a single key whose value is null, so "eco"
// and {"eco": null} both give index 0. An object with more keys or another value is refused as a
// wrong type.
std::expected<Quality, std::string> quality_from_json(const nlohmann::json& value) {
    const std::string* text = nullptr;
    if (value.is_string()) {
        text = &value.get_ref<const std::string&>();
    } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
        // Points at the key stored inside value, so nothing is copied and the pointer is good for
        // as long as value is, which covers this call.
        text = &value.begin().key();
    } else {
        return std::unexpected(fmt::format("invalid type: {}, expected string or map", found(value)));
    }
    auto index = variant(*text, kQualities);
    if (!index) return std::unexpected(index.error());
    return static_cast<Quality>(*index);
}

}  // namespace processing
