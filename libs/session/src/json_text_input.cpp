/*
 * Walks JSON text with a single cursor, pos_, that moves forward over the bytes. Each value reader
 * starts with peek_value or peek, which skip white space and stop on the next byte, and then
 * consumes its own value, so calls can be chained in text order. Containers are stepped through
 * with object_next or array_next and a caller-held first flag, while depth_ rises in enter and
 * falls in leave. Values nobody asks for go through skip_value, which checks and discards them;
 * the members of a layer source go through parse_content, which keeps them as nlohmann::json
 * nodes. A failure throws a JsonFault whose line and column are worked out from the cursor at that
 * moment.
 */
#include "json_text_input.hpp"

#include <charconv>
#include <limits>
#include <system_error>
#include <vector>

#include "json_words.hpp"
#include "layer_source_parts.hpp"

namespace session::json_detail {
namespace {

// JSON allows just these four bytes as white space; std::isspace would also take vertical tab and
// form feed and depends on the locale.
bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// The value 0 to 15 of a hexadecimal digit in either case, or -1, which hex_escape turns into a
// fault.
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Length of the well-formed UTF-8 sequence starting at text[0] (a byte of
// 0x80 or above), or 0 when it is not one.
std::size_t utf8_length(std::string_view text) {
    // cont tests the bound before it reads the byte, so a sequence cut off by the end of the text
    // gives 0, and b(1) is looked at below only after cont(1) has held.
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const auto cont = [&](std::size_t i) { return i < text.size() && (b(i) & 0xC0) == 0x80; };
    const unsigned char lead = b(0);
    // Leads 0xC0 and 0xC1 are left out because they could only encode values below 0x80, which
    // would be overlong.
    if (lead >= 0xC2 && lead <= 0xDF) return cont(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        if (lead == 0xE0 && b(1) < 0xA0) return 0;   // overlong
        if (lead == 0xED && b(1) >= 0xA0) return 0;  // surrogate
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        if (lead == 0xF0 && b(1) < 0x90) return 0;   // overlong
        if (lead == 0xF4 && b(1) >= 0x90) return 0;  // beyond U+10FFFF
        return 4;
    }
    return 0;
}

// Writes one code point as one to four bytes, the lead byte taking the high bits and each further
// byte six more. For 0x20AC the third branch gives 0xE2, 0x82, 0xAC. The code must not be a
// surrogate; parse_string rejects or combines those before it calls this.
void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

// A decimal number whose text from_chars found out of range: too large
// unless its first significant digit lies right of the decimal point.
bool too_large(std::string_view token) {
    long exponent = 0;
    const auto e = token.find_first_of("eE");
    if (e != std::string_view::npos) {
        std::string_view exp = token.substr(e + 1);
        const bool negative = !exp.empty() && exp.front() == '-';
        if (!exp.empty() && (exp.front() == '-' || exp.front() == '+')) exp.remove_prefix(1);
        // Exponent digits beyond what a long holds mean a huge magnitude
        // either way; cap them.
        for (char c : exp) exponent = std::min(exponent * 10 + (c - '0'), 100000L);
        if (negative) exponent = -exponent;
    }
    // With no exponent e is npos and the whole token is the mantissa; likewise a missing dot makes
    // whole the entire mantissa.
    const std::string_view mantissa = token.substr(0, e);
    const auto dot = mantissa.find('.');
    const std::string_view whole = mantissa.substr(0, dot);
    // Skips the sign and leading zeros. The digits left in whole plus the exponent give the
    // decimal magnitude: "1e400" gives 400 + 1, so too large, while "1e-400" gives -400 + 1, so
    // too small.
    const auto first_nonzero = whole.find_first_not_of("-0");
    if (first_nonzero != std::string_view::npos) {
        return exponent + static_cast<long>(whole.size() - first_nonzero) > 0;
    }
    if (dot == std::string_view::npos) return false;
    const std::string_view fraction = mantissa.substr(dot + 1);
    // Zeros after the point lower the magnitude: "0.001e400" has lead 2, and 400 - 2 is above 0,
    // so it is too large. A fraction of zeros alone is never too large.
    const auto lead = fraction.find_first_not_of('0');
    return lead != std::string_view::npos && exponent - static_cast<long>(lead) > 0;
}

}  // namespace

// ---- positions and faults ----

error::JsonError::Position TextIn::position_of(std::size_t offset) const {
    error::JsonError::Position position{1, 0};
    for (std::size_t i = 0; i < offset && i < text_.size(); ++i) {
        if (text_[i] == '\n') {
            ++position.line;
            position.column = 0;
        } else {
            ++position.column;
        }
    }
    return position;
}

void TextIn::fail(std::string message) const { throw JsonFault{std::move(message), position_of(pos_)}; }

// Counts the byte under the cursor as well, so a bad first byte is reported at column 1 and not 0.
// At the end of the text there is no such byte, hence the clamp.
void TextIn::fail_peek(std::string message) const {
    throw JsonFault{std::move(message), position_of(std::min(pos_ + 1, text_.size()))};
}

// ---- tokens ----

std::optional<unsigned char> TextIn::peek() {
    while (pos_ < text_.size() && is_space(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    // The cursor stays on the byte found, so peeking again gives the same answer; whoever accepts
    // the byte has to advance pos_.
    if (pos_ == text_.size()) return std::nullopt;
    return static_cast<unsigned char>(text_[pos_]);
}

unsigned char TextIn::peek_value() {
    const auto c = peek();
    if (!c) fail_peek("EOF while parsing a value");
    return *c;
}

// Expects the cursor on the opening bracket. The limit is tested before anything changes, so the
// fault points at the bracket that would go one level too deep. This also bounds the recursion of
// parse_content.
void TextIn::enter() {
    if (depth_ >= settings::kMaxJsonDepth) fail_peek("recursion limit exceeded");
    ++depth_;
    ++pos_;
}

// Steps to the next member. The caller sets first to true before the first call and passes the
// same variable each time; it decides whether a comma is required. On true the cursor is still on
// the key's opening quotation mark. On false the brace is consumed but depth_ is unchanged, so
// callers that used enter must call leave themselves.
bool TextIn::object_next(bool& first) {
    auto c = peek();
    if (!c) fail_peek("EOF while parsing an object");
    if (*c == '}') {
        ++pos_;
        return false;
    }
    if (!first) {
        if (*c != ',') fail_peek("expected `,` or `}`");
        ++pos_;
        // The comma is already consumed, so a closing brace here means text such as {"a":1,} and
        // gets its own message instead of the one about keys.
        c = peek();
        if (!c) fail_peek("EOF while parsing a value");
        if (*c == '}') fail_peek("trailing comma");
    }
    first = false;
    if (*c != '"') fail_peek("key must be a string");
    return true;
}

// The array counterpart of object_next, with the same use of first. It does not check that a value
// starts here: for "[,1]" it returns true and the reader called next raises the fault.
bool TextIn::array_next(bool& first) {
    auto c = peek();
    if (!c) fail_peek("EOF while parsing a list");
    if (*c == ']') {
        ++pos_;
        return false;
    }
    if (!first) {
        if (*c != ',') fail_peek("expected `,` or `]`");
        ++pos_;
        c = peek();
        if (!c) fail_peek("EOF while parsing a value");
        if (*c == ']') fail_peek("trailing comma");
    }
    first = false;
    return true;
}

// Called by positional once all its fields are read; a shorter array has already been closed by
// array_next. A comma followed by a bracket is reported as a trailing comma, and a comma followed
// by anything else, or by the end of the text, as trailing characters.
void TextIn::end_fixed_array() {
    const auto c = peek();
    if (!c) fail_peek("EOF while parsing a list");
    if (*c == ']') {
        ++pos_;
        return;
    }
    if (*c == ',') {
        ++pos_;
        if (peek() == ']') fail_peek("trailing comma");
    }
    fail_peek("trailing characters");
}

void TextIn::read_key(std::string& key) {
    ++pos_;  // the opening quotation mark, seen by object_next
    // parse_string appends, and callers reuse one buffer for all keys, so the previous key has to
    // go first.
    key.clear();
    parse_string(&key);
}

// Leaves the cursor right after the colon; white space before the value is skipped by the reader
// that follows.
void TextIn::colon() {
    const auto c = peek();
    if (!c) fail_peek("EOF while parsing an object");
    if (*c != ':') fail_peek("expected `:`");
    ++pos_;
}

std::uint32_t TextIn::hex_escape() {
    // pos_ never exceeds the size, so the subtraction cannot wrap. Moving to the end first makes
    // the fault report the end of the text.
    if (text_.size() - pos_ < 4) {
        pos_ = text_.size();
        fail("EOF while parsing a string");
    }
    std::uint32_t code = 0;
    bool valid = true;
    for (std::size_t i = 0; i < 4; ++i) {
        const int digit = hex_value(static_cast<unsigned char>(text_[pos_ + i]));
        valid = valid && digit >= 0;
        // A bad digit counts as 0 so that the loop can finish; the fault is raised only after all
        // four bytes are consumed, and its position lies behind them.
        code = code * 16 + static_cast<std::uint32_t>(digit < 0 ? 0 : digit);
    }
    pos_ += 4;
    if (!valid) fail("invalid escape");
    return code;
}

// Reads up to and including the closing quotation mark and appends the decoded text to out. With a
// null out the same checks run but nothing is stored, which is how skipped strings are still
// validated. Each pass copies one plain run and then handles the one byte that ended it.
void TextIn::parse_string(std::string* out) {
    for (;;) {
        // Plain runs first: they are nearly all of any text.
        const std::size_t start = pos_;
        while (pos_ < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
            ++pos_;
        }
        if (out) out->append(text_.substr(start, pos_ - start));
        if (pos_ == text_.size()) fail("EOF while parsing a string");
        const auto c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"') {
            ++pos_;
            return;
        }
        // The cursor moves past the offending byte first because fail reports the position after
        // what was read.
        if (c < 0x20) {
            ++pos_;
            fail("control character (\\u0000-\\u001F) found while parsing a string");
        }
        if (c >= 0x80) {
            const std::size_t length = utf8_length(text_.substr(pos_));
            if (length == 0) {
                ++pos_;
                fail("invalid unicode code point");
            }
            // A well-formed sequence is copied whole, so its continuation bytes are never examined
            // as leads.
            if (out) out->append(text_.substr(pos_, length));
            pos_ += length;
            continue;
        }
        ++pos_;  // the backslash
        if (pos_ == text_.size()) fail("EOF while parsing a string");
        const char escape = text_[pos_++];
        char plain = 0;
        switch (escape) {
            case '"':
            case '\\':
            case '/':
                plain = escape;
                break;
            case 'b':
                plain = '\b';
                break;
            case 'f':
                plain = '\f';
                break;
            case 'n':
                plain = '\n';
                break;
            case 'r':
                plain = '\r';
                break;
            case 't':
                plain = '\t';
                break;
            case 'u': {
                std::uint32_t code = hex_escape();
                // This range is the second half of a surrogate pair and cannot come first.
                if (code >= 0xDC00 && code <= 0xDFFF) fail("lone leading surrogate in hex escape");
                if (code >= 0xD800 && code <= 0xDBFF) {
                    for (char expected : {'\\', 'u'}) {
                        if (pos_ == text_.size()) fail("EOF while parsing a string");
                        if (text_[pos_++] != expected) fail("unexpected end of hex escape");
                    }
                    const std::uint32_t low = hex_escape();
                    if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                }
                if (out) append_utf8(*out, code);
                // Continues the outer loop, passing over the push_back below, which serves the
                // one-byte escapes.
                continue;
            }
            default:
                fail("invalid escape");
        }
        if (out) out->push_back(plain);
    }
}

// Checks the JSON grammar by hand and only then converts the token, since from_chars on its own
// accepts less strict forms. The cursor must be on a minus sign or a digit. With check_range false
// a number too large for a double becomes an infinity instead of a fault.
Number TextIn::parse_number(bool check_range) {
    const std::size_t start = pos_;
    const bool negative = text_[pos_] == '-';
    if (negative) ++pos_;
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text_[i]); };
    if (pos_ == text_.size()) fail("EOF while parsing a value");
    const unsigned char lead = at(pos_++);
    // A zero must stand alone before the point or exponent: "0.5" passes and "01" is a fault.
    if (lead == '0') {
        if (pos_ < text_.size() && is_digit(at(pos_))) fail_peek("invalid number");
    } else if (is_digit(lead)) {
        while (pos_ < text_.size() && is_digit(at(pos_))) ++pos_;
    } else {
        fail("invalid number");
    }
    bool is_float = false;
    if (pos_ < text_.size() && at(pos_) == '.') {
        is_float = true;
        ++pos_;
        if (pos_ == text_.size()) fail_peek("EOF while parsing a value");
        if (!is_digit(at(pos_))) fail_peek("invalid number");
        while (pos_ < text_.size() && is_digit(at(pos_))) ++pos_;
    }
    if (pos_ < text_.size() && (at(pos_) == 'e' || at(pos_) == 'E')) {
        is_float = true;
        ++pos_;
        // The sign of the exponent is optional, but at least one digit must follow, so "1e" and
        // "1e+" are faults.
        if (pos_ < text_.size() && (at(pos_) == '+' || at(pos_) == '-')) ++pos_;
        if (pos_ == text_.size()) fail("EOF while parsing a value");
        if (!is_digit(at(pos_++))) fail("invalid number");
        while (pos_ < text_.size() && is_digit(at(pos_))) ++pos_;
    }
    const std::string_view token = text_.substr(start, pos_ - start);
    const char* first = token.data();
    const char* last = token.data() + token.size();
    Number number;
    if (!is_float) {
        // An integer that does not fit falls through to the double below: 18446744073709551615
        // stays unsigned and 18446744073709551616 becomes a double. "-0" falls through too,
        // because only a double can keep its sign. A Signed number from here is therefore always
        // negative, which read_u32 relies on.
        if (!negative) {
            if (std::from_chars(first, last, number.u).ec == std::errc{}) return number;
        } else if (std::from_chars(first, last, number.i).ec == std::errc{} && number.i != 0) {
            number.kind = Number::Kind::Signed;
            return number;
        }
    }
    number.kind = Number::Kind::Float;
    const auto result = std::from_chars(first, last, number.f);
    // from_chars reports the same error for too large and too small, so too_large tells them
    // apart. A number too small becomes a zero with the sign of the text and is not a fault.
    if (result.ec == std::errc::result_out_of_range) {
        if (too_large(token)) {
            if (check_range) fail("number out of range");
            number.f =
                negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        } else {
            number.f = negative ? -0.0 : 0.0;
        }
    }
    return number;
}

// Checks just the given letters and not what follows them; in "nullx" the x is left for the next
// token check to reject.
void TextIn::parse_ident(std::string_view rest) {
    ++pos_;  // the first letter, already matched
    for (char expected : rest) {
        if (pos_ == text_.size()) fail("EOF while parsing a value");
        if (text_[pos_++] != expected) fail("expected ident");
    }
}

// ---- values ----

void TextIn::invalid_type(std::string_view expected) {
    // Scalars are read in full so that the message can quote them and the position falls behind
    // them. A malformed scalar raises its own syntax fault from here instead of the type fault.
    const unsigned char c = peek_value();
    std::string found;
    switch (c) {
        case 'n':
            parse_ident("ull");
            found = "null";
            break;
        case 't':
            parse_ident("rue");
            found = "boolean `true`";
            break;
        case 'f':
            parse_ident("alse");
            found = "boolean `false`";
            break;
        case '"': {
            ++pos_;
            std::string text;
            parse_string(&text);
            found = found_string(text);
            break;
        }
        case '[':
            // Containers are named without being read, so the cursor stays on the bracket and the
            // fault is placed just before it.
            found = "sequence";
            break;
        case '{':
            found = "map";
            break;
        default:
            if (c == '-' || is_digit(c)) {
                found = found_text(parse_number(true));
                break;
            }
            fail_peek("expected value");
    }
    fail(fmt::format("invalid type: {}, expected {}", found, expected));
}

// The type is checked before enter, so a wrong value is reported as such and not as a depth fault.
// On return the bracket is consumed; fields and positional both do the matching leave.
RecordForm TextIn::open_record(std::string_view expected) {
    const unsigned char c = peek_value();
    if (c != '{' && c != '[') invalid_type(expected);
    enter();
    return c == '{' ? RecordForm::Object : RecordForm::Array;
}

bool TextIn::read_bool() {
    const unsigned char c = peek_value();
    if (c == 't') {
        parse_ident("rue");
        return true;
    }
    if (c == 'f') {
        parse_ident("alse");
        return false;
    }
    // Does not return, so no value is needed after it.
    invalid_type("a boolean");
}

float TextIn::read_f32() {
    const unsigned char c = peek_value();
    if (c != '-' && !is_digit(c)) invalid_type("f32");
    const Number n = parse_number(true);
    switch (n.kind) {
        // Integers go straight to float and are rounded once; going by way of double could round
        // them twice.
        case Number::Kind::Unsigned:
            return static_cast<float>(n.u);
        case Number::Kind::Signed:
            return static_cast<float>(n.i);
        case Number::Kind::Float:
            break;
    }
    return to_f32(n.f);
}

std::uint32_t TextIn::read_u32() {
    const unsigned char c = peek_value();
    if (c != '-' && !is_digit(c)) invalid_type("u32");
    const Number n = parse_number(true);
    // A fraction or exponent makes the type wrong, even for "5.0", while an integer outside 0 to
    // 4294967295 has the right type and a wrong value.
    if (n.kind == Number::Kind::Float) fail(fmt::format("invalid type: {}, expected u32", found_text(n)));
    if (n.kind == Number::Kind::Signed || n.u > std::numeric_limits<std::uint32_t>::max()) {
        fail(fmt::format("invalid value: {}, expected u32", found_text(n)));
    }
    return static_cast<std::uint32_t>(n.u);
}

std::string TextIn::read_string() {
    if (peek_value() != '"') invalid_type("a string");
    ++pos_;
    std::string text;
    parse_string(&text);
    return text;
}

bool TextIn::take_null() {
    // An empty peek compares unequal to 'n', so the end of the text gives false. Once an n is seen
    // the word must be complete, or parse_ident raises a fault.
    if (peek() != 'n') return false;
    parse_ident("ull");
    return true;
}

// Accepts a variant either as a plain string or as an object with that one word as key and null as
// value, such as {"word": null}. Returns its index in words.
std::size_t TextIn::read_enum(std::span<const std::string_view> words) {
    const unsigned char c = peek_value();
    std::string text;
    if (c == '"') {
        ++pos_;
        parse_string(&text);
        try {
            return variant_index(text, words);
        } catch (JsonFault& f) {
            // Thrown again through fail, so that the fault carries the position just after the
            // word.
            fail(std::move(f.message));
        }
    }
    if (c != '{') fail_peek("expected value");
    enter();
    if (peek_value() != '"') invalid_type("variant identifier");
    ++pos_;
    parse_string(&text);
    std::size_t index = 0;
    try {
        index = variant_index(text, words);
    } catch (JsonFault& f) {
        fail(std::move(f.message));
    }
    colon();
    if (peek_value() != 'n') invalid_type("unit");
    parse_ident("ull");
    const auto end = peek();
    if (!end) fail("EOF while parsing an object");
    // The object may hold a single member, so even a comma is a fault here.
    if (*end != '}') fail("expected value");
    ++pos_;
    leave();
    return index;
}

std::size_t TextIn::read_kind() {
    if (peek_value() != '"') invalid_type("variant identifier");
    ++pos_;
    std::string text;
    parse_string(&text);
    try {
        return variant_index(text, kKindWords);
    } catch (JsonFault& f) {
        fail(std::move(f.message));
    }
}

// Reads a source as an object whose "kind" member picks the variant, or as an array whose first
// element does. Other members may come before "kind", so they are parsed into json nodes and
// interpreted once the whole source has been read.
settings::LayerSource TextIn::read_source() {
    const unsigned char c = peek_value();
    if (c != '{' && c != '[') invalid_type("internally tagged enum LayerSource");
    enter();
    std::optional<std::size_t> kind;
    try {
        bool first = true;
        if (c == '{') {
            std::vector<std::pair<std::string, nlohmann::json>> members;
            std::string key;
            while (object_next(first)) {
                read_key(key);
                if (key == "kind") {
                    if (kind) fail("duplicate field `kind`");
                    colon();
                    kind = read_kind();
                } else {
                    colon();
                    // Unlike "kind", repeats of other keys are not rejected here; they are all
                    // kept, in text order, for source_from_members.
                    members.emplace_back(key, parse_content());
                }
            }
            leave();
            if (!kind) fault("missing field `kind`");
            // Holds pointers into members, so it is built only after that vector has stopped
            // growing; a reallocation would leave them dangling.
            std::vector<SetAside> set_aside;
            set_aside.reserve(members.size());
            for (const auto& [k, v] : members) set_aside.push_back({k, &v});
            return source_from_members(*kind, set_aside);
        }
        // An empty array has no element to name the kind. The closing bracket is already consumed,
        // so the depth is restored before the fault.
        if (!array_next(first)) {
            leave();
            fault("missing field `kind`");
        }
        kind = read_kind();
        std::vector<nlohmann::json> elements;
        while (array_next(first)) elements.push_back(parse_content());
        leave();
        return source_from_elements(*kind, elements);
    } catch (JsonFault& f) {
        // Faults of the variant's field stand just after the source.
        if (!f.position) f.position = position_of(pos_);
        // The fault was caught by reference, so rethrowing it passes on the position just filled
        // in; faults that already had one keep it.
        throw;
    }
}

void TextIn::finish() {
    if (peek()) fail_peek("trailing characters");
}

// ---- values of any kind ----

bool TextIn::skip_next(bool object, bool& first) {
    // Lets skip_value treat both containers alike: on true the cursor is in front of a value, with
    // an object's key checked and dropped on the way.
    if (!object) return array_next(first);
    if (!object_next(first)) return false;
    ++pos_;
    parse_string(nullptr);
    colon();
    return true;
}

void TextIn::skip_scalar(unsigned char c) {
    if (c == '"') {
        ++pos_;
        parse_string(nullptr);
    } else if (c == 'n') {
        parse_ident("ull");
    } else if (c == 't') {
        parse_ident("rue");
    } else if (c == 'f') {
        parse_ident("alse");
    } else if (c == '-' || is_digit(c)) {
        // The range is not checked, so a skipped 1e999 is accepted although read_f32 would reject
        // it.
        parse_number(false);
    } else {
        fail_peek("expected value");
    }
}

// Skips one complete value, still checking its syntax. It does not call enter, so the depth limit
// does not apply here. For [1,{}] it opens the array, skips 1, takes the comma, opens and closes
// the empty object, and then closes the array and returns.
void TextIn::skip_value() {
    // One flag per open container (true: object), so that any depth costs
    // a bit of heap and no stack.
    std::vector<bool> open;
    for (;;) {
        const unsigned char c = peek_value();
        if (c == '[' || c == '{') {
            ++pos_;
            open.push_back(c == '{');
            bool first = true;
            // True means a first value follows and the outer loop reads it. False means the
            // container was empty and is already closed, so it counts as a finished value.
            if (skip_next(open.back(), first)) continue;
            open.pop_back();
        } else {
            skip_scalar(c);
        }
        // A value ended: close every container that ends with it.
        for (;;) {
            if (open.empty()) return;
            // A value has just ended in this container, so a comma or the closing bracket must
            // come next.
            bool first = false;
            if (skip_next(open.back(), first)) break;
            open.pop_back();
        }
    }
}

// Builds a json node from whatever value stands next. It recurses once per nested container, and
// the depth limit in enter keeps that bounded.
nlohmann::json TextIn::parse_content() {
    const unsigned char c = peek_value();
    switch (c) {
        case 'n':
            parse_ident("ull");
            return nullptr;
        case 't':
            parse_ident("rue");
            return true;
        case 'f':
            parse_ident("alse");
            return false;
        case '"': {
            ++pos_;
            std::string text;
            parse_string(&text);
            return text;
        }
        case '[': {
            enter();
            auto array = nlohmann::json::array();
            bool first = true;
            while (array_next(first)) array.push_back(parse_content());
            leave();
            return array;
        }
        case '{': {
            enter();
            auto object = nlohmann::json::object();
            bool first = true;
            std::string key;
            while (object_next(first)) {
                read_key(key);
                colon();
                // A repeated key inside nested content is no fault; the value read last replaces
                // the earlier one.
                object[key] = parse_content();
            }
            leave();
            return object;
        }
        default:
            break;
    }
    if (c != '-' && !is_digit(c)) fail_peek("expected value");
    const Number n = parse_number(true);
    // Returning the matching member keeps unsigned, signed and floating point numbers distinct in
    // the node.
    switch (n.kind) {
        case Number::Kind::Unsigned:
            return n.u;
        case Number::Kind::Signed:
            return n.i;
        case Number::Kind::Float:
            break;
    }
    return n.f;
}

}  // namespace session::json_detail
