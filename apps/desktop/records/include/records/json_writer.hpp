// A small compact JSON writer for the command records: keys in the order the
// caller writes them, no spaces, numbers in their shortest round-trip form.
// Writing never fails; the caller keeps the structure balanced.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace api {

class JsonWriter {
public:
    JsonWriter& begin_object();
    JsonWriter& end_object();
    JsonWriter& begin_array();
    JsonWriter& end_array();
    JsonWriter& key(std::string_view name);

    JsonWriter& string(std::string_view text);
    JsonWriter& boolean(bool value);
    JsonWriter& integer(std::uint64_t value);
    // Shortest text that reads back as the same double; whole values keep
    // ".0"; a value that is not finite is written as null.
    JsonWriter& number(double value);
    JsonWriter& null();
    // Text that is already JSON, inserted as one value.
    JsonWriter& raw(std::string_view json);

    JsonWriter& optional_string(const std::optional<std::string>& text) {
        return text ? string(*text) : null();
    }
    JsonWriter& optional_number(const std::optional<double>& value) {
        return value ? number(*value) : null();
    }

    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    void separate();
    std::string out_;
    bool need_comma_ = false;
};

// `text` as a JSON string, quotes included.
void append_json_string(std::string& out, std::string_view text);

}  // namespace api
