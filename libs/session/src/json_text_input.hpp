// The streaming side of the settings text reader: walks UTF-8 JSON text
// byte by byte, reads the value forms the record asks for, skips unknown
// values without using the stack, and throws a JsonFault that carries the
// line and column where it stood. The record rules drive it (settings_fields.hpp).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json_fault.hpp"
#include "session/settings.hpp"
#include "session/settings_json.hpp"

namespace session::json_detail {

enum class RecordForm : std::uint8_t { Object, Array };

class TextIn {
public:
    explicit TextIn(std::string_view text) : text_(text) {}

    // An object or an array (entered); anything else is a type fault.
    RecordForm open_record(std::string_view expected);

    // The members of an entered object up to its end: a record key read for
    // the first time goes to on_field(index, *this), a repeated one is a
    // fault, any other key's value is skipped.
    template <typename F>
    void fields(std::span<const std::string_view> keys, F&& on_field) {
        std::uint64_t seen = 0;
        bool first = true;
        std::string key;
        while (object_next(first)) {
            read_key(key);
            std::size_t index = 0;
            while (index < keys.size() && keys[index] != key) ++index;
            if (index < keys.size()) {
                if (seen & (std::uint64_t{1} << index)) fail(fmt::format("duplicate field `{}`", key));
                seen |= std::uint64_t{1} << index;
                colon();
                on_field(index, *this);
            } else {
                colon();
                skip_value();
            }
        }
        leave();
    }

    // The elements of an entered array as the first `count` fields; more
    // elements than that are a fault.
    template <typename F>
    void positional(std::size_t count, F&& on_field) {
        bool first = true;
        std::size_t index = 0;
        for (; index < count; ++index) {
            if (!array_next(first)) break;
            on_field(index, *this);
        }
        if (index == count) end_fixed_array();
        leave();
    }

    // Every element of an array, each through on_element(*this).
    template <typename F>
    void sequence(std::string_view expected, F&& on_element) {
        if (peek_value() != '[') invalid_type(expected);
        enter();
        bool first = true;
        while (array_next(first)) on_element(*this);
        leave();
    }

    bool read_bool();
    float read_f32();
    std::uint32_t read_u32();
    std::string read_string();
    // Reads a null when one stands next; false (nothing read) otherwise.
    bool take_null();
    std::size_t read_enum(std::span<const std::string_view> words);
    settings::LayerSource read_source();

    // Only white space may follow the record.
    void finish();

    [[noreturn]] void fail(std::string message) const;  // just after what was read

private:
    [[noreturn]] void fail_peek(std::string message) const;  // at the byte under the cursor
    error::JsonError::Position position_of(std::size_t offset) const;

    // Skips white space; the next byte, or none at the end.
    std::optional<unsigned char> peek();
    // As peek, but the end of the text is a fault.
    unsigned char peek_value();

    void enter();  // consumes '[' or '{', counting the depth
    void leave() { --depth_; }

    bool object_next(bool& first);  // true at a key, false after the closing brace
    bool array_next(bool& first);   // true at an element, false after the closing bracket
    void end_fixed_array();
    void read_key(std::string& key);
    void colon();

    void parse_string(std::string* out);  // after the opening quotation mark
    std::uint32_t hex_escape();
    Number parse_number(bool check_range);
    void parse_ident(std::string_view rest);

    void skip_value();
    bool skip_next(bool object, bool& first);  // as object_next/array_next, past a key and colon
    void skip_scalar(unsigned char c);
    nlohmann::json parse_content();
    std::size_t read_kind();

    // What stands next, read, as a type fault against `expected`.
    [[noreturn]] void invalid_type(std::string_view expected);

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
};

}  // namespace session::json_detail
