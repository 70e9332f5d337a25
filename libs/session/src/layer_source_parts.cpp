/*
 * Turns JSON values that are already parsed into a layer source once its kind is known, and reads
 * enumeration words out of such values. Both ways in, named members and array elements, end in
 * field_value, so a color or path is accepted or refused alike whichever form it came in. Bad
 * input is thrown as a fault, not returned.
 */
#include "layer_source_parts.hpp"

#include <fmt/format.h>

#include <optional>

#include "json_fault.hpp"
#include "json_words.hpp"

namespace session::json_detail {
namespace {

constexpr std::size_t kNoise = 0;

std::string path_from_value(const nlohmann::json& value) {
    if (!value.is_string()) invalid_type(found_text(value), "a string");
    return value.get<std::string>();
}

settings::LayerSource field_value(std::size_t kind, const nlohmann::json& value) {
    if (kind == kNoise) {
        return settings::NoiseSource{
            static_cast<settings::NoiseColorSetting>(enum_from_value(value, kColorWords))};
    }
    return settings::FileSource{path_from_value(value)};
}

}  // namespace

settings::LayerSource source_from_members(std::size_t kind, std::span<const SetAside> members) {
    const std::string_view field = kind == kNoise ? "color" : "path";
    std::optional<settings::LayerSource> source;
    for (const auto& member : members) {
        // Other keys are skipped without a fault. A second match faults even if its value equals
        // the first.
        if (member.key != field) continue;
        if (source) fault(fmt::format("duplicate field `{}`", field));
        source = field_value(kind, *member.value);
    }
    if (!source) fault(fmt::format("missing field `{}`", field));
    return *source;
}

settings::LayerSource source_from_elements(std::size_t kind, std::span<const nlohmann::json> elements) {
    if (elements.empty()) {
        fault(fmt::format("invalid length 0, expected struct variant LayerSource::{} with 1 element",
                          kind == kNoise ? "Noise" : "File"));
    }
    // The value is read before the length is checked, so with two elements and a bad first one the
    // fault names the value, not the length.
    auto source = field_value(kind, elements.front());
    if (elements.size() > 1) {
        fault(fmt::format("invalid length {}, expected 1 element in sequence", elements.size()));
    }
    return source;
}

std::size_t enum_from_value(const nlohmann::json& value, std::span<const std::string_view> words) {
    if (value.is_string()) return variant_index(value.get_ref<const std::string&>(), words);
    if (!value.is_object()) invalid_type(found_text(value), "string or map");
    // A map counts only with a single entry: {"pink": null} reads as "pink" does, while {} and a
    // map of two entries fault.
    if (value.size() != 1) fault("invalid value: map, expected map with a single key");
    const auto member = value.items().begin();
    const std::size_t index = variant_index(member.key(), words);
    if (!member.value().is_null()) invalid_type(found_text(member.value()), "unit variant");
    return index;
}

std::size_t kind_from_value(const nlohmann::json& value) {
    if (!value.is_string()) invalid_type(found_text(value), "variant identifier");
    return variant_index(value.get_ref<const std::string&>(), kKindWords);
}

}  // namespace session::json_detail
