// The parsed-value side of the settings reader: the same operations as
// TextIn over one node of a parsed JSON value, for the settings object the
// web page sends. Objects come in ascending key order, keys are unique and
// faults carry no position.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json_fault.hpp"
#include "json_text_input.hpp"
#include "session/settings.hpp"

namespace session::json_detail {

class ValueIn {
public:
    explicit ValueIn(const nlohmann::json& value) : value_(value) {}

    RecordForm open_record(std::string_view expected) const;

    template <typename F>
    void fields(std::span<const std::string_view> keys, F&& on_field) const {
        for (const auto& [key, member] : value_.items()) {
            for (std::size_t index = 0; index < keys.size(); ++index) {
                if (keys[index] != key) continue;
                ValueIn inner(member);
                on_field(index, inner);
                break;
            }
        }
    }

    template <typename F>
    void positional(std::size_t count, F&& on_field) const {
        for (std::size_t index = 0; index < value_.size() && index < count; ++index) {
            ValueIn inner(value_[index]);
            on_field(index, inner);
        }
        if (value_.size() > count) fault("trailing characters");
    }

    template <typename F>
    void sequence(std::string_view expected, F&& on_element) const {
        if (!value_.is_array()) invalid_type(found_text(value_), expected);
        for (const auto& element : value_) {
            ValueIn inner(element);
            on_element(inner);
        }
    }

    bool read_bool() const;
    float read_f32() const;
    std::uint32_t read_u32() const;
    std::string read_string() const;
    bool take_null() const { return value_.is_null(); }
    std::size_t read_enum(std::span<const std::string_view> words) const;
    settings::LayerSource read_source() const;

private:
    const nlohmann::json& value_;
};

}  // namespace session::json_detail
