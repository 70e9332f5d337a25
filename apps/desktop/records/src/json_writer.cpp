/*
 * Builds compact JSON text by appending to one string. The writer keeps a single flag,
 * need_comma_, instead of a stack: a finished value or container sets it, and the next key, value
 * or opening bracket turns it into a comma through separate. Nesting is not checked, so callers
 * must pair begin with end and follow each key with exactly one value.
 */
#include "records/json_writer.hpp"

#include <charconv>
#include <cmath>

#include "vlmx/text.hpp"

namespace api {

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (const char ch : text) {
        // Without the unsigned cast, UTF-8 bytes from 0x80 up could be negative, pass the test
        // below 0x20 and be escaped as control characters.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

void JsonWriter::separate() {
    // After {"a":1 the flag is set, so the next key starts with a comma. That key leaves the flag
    // clear, so its own value gets none.
    if (need_comma_) out_ += ',';
    need_comma_ = false;
}

JsonWriter& JsonWriter::begin_object() {
    separate();
    out_ += '{';
    return *this;
}

JsonWriter& JsonWriter::end_object() {
    out_ += '}';
    need_comma_ = true;
    return *this;
}

JsonWriter& JsonWriter::begin_array() {
    separate();
    out_ += '[';
    return *this;
}

JsonWriter& JsonWriter::end_array() {
    out_ += ']';
    need_comma_ = true;
    return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
    separate();
    append_json_string(out_, name);
    out_ += ':';
    return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
    separate();
    append_json_string(out_, text);
    need_comma_ = true;
    return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
    separate();
    out_ += value ? "true" : "false";
    need_comma_ = true;
    return *this;
}

JsonWriter& JsonWriter::integer(std::uint64_t value) {
    separate();
    // The largest 64-bit value has 20 digits, so to_chars cannot run out of room; it writes no
    // terminator, hence the append up to its end pointer.
    char buf[24];
    const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
    out_.append(buf, end);
    need_comma_ = true;
    return *this;
}

JsonWriter& JsonWriter::number(double value) {
    // JSON has no spelling for NaN or infinity, so both become null.
    if (!std::isfinite(value)) return null();
    separate();
    const std::string digits = vlmx::shortest(value);
    out_ += digits;
    // Keeps whole numbers recognisable as floating point: digits of "3" become "3.0", while "0.5"
    // or "1e21" stay as they are.
    if (digits.find_first_of(".e") == std::string::npos) out_ += ".0";
    need_comma_ = true;
    return *this;
}

JsonWriter& JsonWriter::null() {
    separate();
    out_ += "null";
    need_comma_ = true;
    return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
    // The text is neither checked nor escaped; the caller must pass exactly one valid JSON value.
    separate();
    out_ += json;
    need_comma_ = true;
    return *this;
}

}  // namespace api
