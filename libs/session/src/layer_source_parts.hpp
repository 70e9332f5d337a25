// The second half of reading a layer source, the same on both read paths:
// once the kind word is known, its one field is taken from the members (or
// array elements) that were set aside while looking for the kind. Also the
// reading of an enumeration out of a parsed value.
#pragma once
#include <cstddef>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "session/settings.hpp"

namespace session::json_detail {

struct SetAside {
    std::string_view key;
    const nlohmann::json* value;
};

// `kind` indexes kKindWords. Faults are thrown without a position.
settings::LayerSource source_from_members(std::size_t kind, std::span<const SetAside> members);
settings::LayerSource source_from_elements(std::size_t kind, std::span<const nlohmann::json> elements);

// A string naming a member, or a map of one member's name to null.
std::size_t enum_from_value(const nlohmann::json& value, std::span<const std::string_view> words);

// The kind word of a layer source.
std::size_t kind_from_value(const nlohmann::json& value);

}  // namespace session::json_detail
