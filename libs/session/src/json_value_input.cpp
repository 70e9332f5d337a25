/*
 * Converts one node of a parsed nlohmann::json value into the plain type a caller asks for. Each
 * reader tests the node's type before it takes the value, so a mismatch becomes a JsonFault and
 * not an exception of the library. Nothing is consumed and no state changes; the object only
 * refers to the node, which must outlive it.
 */
#include "json_value_input.hpp"

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <vector>

#include "layer_source_parts.hpp"

namespace session::json_detail {

RecordForm ValueIn::open_record(std::string_view expected) const {
    if (value_.is_object()) return RecordForm::Object;
    if (value_.is_array()) return RecordForm::Array;
    invalid_type(found_text(value_), expected);
}

bool ValueIn::read_bool() const {
    if (!value_.is_boolean()) invalid_type(found_text(value_), "a boolean");
    return value_.get<bool>();
}

float ValueIn::read_f32() const {
    // Unsigned comes first because is_number_integer is true for unsigned nodes as well, and
    // values above the signed range would not survive the second branch.
    if (value_.is_number_unsigned()) return static_cast<float>(value_.get<std::uint64_t>());
    if (value_.is_number_integer()) return static_cast<float>(value_.get<std::int64_t>());
    if (value_.is_number_float()) return to_f32(value_.get<double>());
    invalid_type(found_text(value_), "f32");
}

std::uint32_t ValueIn::read_u32() const {
    constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
    if (value_.is_number_unsigned()) {
        if (value_.get<std::uint64_t>() <= kMax)
            return static_cast<std::uint32_t>(value_.get<std::uint64_t>());
    } else if (value_.is_number_integer()) {
        const auto v = value_.get<std::int64_t>();
        // A signed node may hold a non-negative number, so the range decides and not the sign
        // type. The cast follows the v >= 0 test, as a negative would turn into a huge unsigned
        // value.
        if (v >= 0 && static_cast<std::uint64_t>(v) <= kMax) return static_cast<std::uint32_t>(v);
    } else {
        invalid_type(found_text(value_), "u32");
    }
    fault(fmt::format("invalid value: {}, expected u32", found_text(value_)));
}

std::string ValueIn::read_string() const {
    if (!value_.is_string()) invalid_type(found_text(value_), "a string");
    return value_.get<std::string>();
}

std::size_t ValueIn::read_enum(std::span<const std::string_view> words) const {
    return enum_from_value(value_, words);
}

settings::LayerSource ValueIn::read_source() const {
    if (value_.is_object()) {
        std::optional<std::size_t> kind;
        std::vector<SetAside> members;
        for (const auto& [key, member] : value_.items()) {
            if (key == "kind") {
                kind = kind_from_value(member);
            } else {
                // Points into value_ itself, so no member is copied.
                members.push_back({key, &member});
            }
        }
        if (!kind) fault("missing field `kind`");
        return source_from_members(*kind, members);
    }
    if (!value_.is_array()) invalid_type(found_text(value_), "internally tagged enum LayerSource");
    // Must precede front(), which is undefined on an empty array.
    if (value_.empty()) fault("missing field `kind`");
    const std::size_t kind = kind_from_value(value_.front());
    const auto& elements = value_.get_ref<const nlohmann::json::array_t&>();
    // The first element was the kind; the rest is passed on as a view.
    return source_from_elements(kind, std::span(elements).subspan(1));
}

}  // namespace session::json_detail
