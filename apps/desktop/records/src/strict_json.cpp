/*
 * Parses JSON text into a Document, refusing nesting that is too deep and keys repeated within one
 * object, and noting where each member of a top-level object ends. parse() checks the depth first,
 * then lets the library walk the text and report each key and value to Builder, which hangs them
 * into the tree. The builder and the parser's iterator share one pointer to the furthest character
 * read, from which events work out their offsets. An event that returns false ends the parse and
 * leaves its message in the builder; after success take() adds the positions and hands the
 * document over.
 */
#include "records/strict_json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <vector>

#include "vlmx/json_input.hpp"

namespace strict_json {
namespace {

// A character iterator that remembers the furthest character the parser has
// read, which is where the SAX events below stand.
class TrackingIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    TrackingIterator() = default;
    TrackingIterator(const char* at, const char** furthest) : at_(at), furthest_(furthest) {}

    reference operator*() const { return *at_; }
    TrackingIterator& operator++() {
        ++at_;
        if (furthest_ && at_ > *furthest_) *furthest_ = at_;
        return *this;
    }
    TrackingIterator operator++(int) {
        TrackingIterator before = *this;
        ++*this;
        return before;
    }
    friend bool operator==(const TrackingIterator& a, const TrackingIterator& b) { return a.at_ == b.at_; }

private:
    const char* at_ = nullptr;
    // Points at the one mark that copies of the iterator share, since the parser works on copies
    // of its own. It is null on the end iterator, which is only compared.
    const char** furthest_ = nullptr;
};

using json = nlohmann::json;

// Builds the document without recursion, refusing repeated keys.
class Builder {
public:
    Builder(std::string_view text, const char** furthest) : text_(text), furthest_(furthest) {}

    bool null() { return put(nullptr); }
    bool boolean(bool value) { return put(value); }
    bool number_integer(json::number_integer_t value) { return put_number(value); }
    bool number_unsigned(json::number_unsigned_t value) { return put_number(value); }
    bool number_float(json::number_float_t value, const std::string&) { return put_number(value); }
    bool string(json::string_t& value) { return put(std::move(value)); }
    bool binary(json::binary_t& value) { return put(json::binary(std::move(value))); }

    bool start_object(std::size_t) { return open(json::object()); }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_array() { return close(); }

    bool key(json::string_t& name) {
        // A value is placed before the next key arrives, so an earlier use of the name is already
        // in the innermost open object. The same name in another object is no duplicate.
        if (open_.back()->contains(name)) {
            error_ = located(fmt::format("duplicate field `{}`", name), here());
            return false;
        }
        key_ = std::move(name);
        return true;
    }

    bool parse_error(std::size_t read, const std::string&, const nlohmann::detail::exception& ex) {
        // For a number out of range, `read` stops right after the number while here() is one
        // character further: with a line break after `1e400`, here() would already name the next
        // line.
        error_ = message_of(ex);
        // A syntax error names its place; a number out of range does not.
        if (ex.id == 406) error_ = located(error_, position_at(read));
        return false;
    }

    Document take() {
        // Positions are worked out once at the end: counting lines at every
        // event would cost time in the square of the text's length.
        for (const auto& [key, offset] : member_offsets_) document_.member_end[key] = position_at(offset);
        document_.end = here();
        return std::move(document_);
    }
    const std::string& error() const { return error_; }

private:
    std::size_t offset() const { return static_cast<std::size_t>(*furthest_ - text_.data()); }
    Position here() const { return position_at(offset()); }

    Position position_at(std::size_t offset) const {
        std::string_view read = text_.substr(0, offset);
        Position position;
        position.line = 1 + static_cast<std::size_t>(std::count(read.begin(), read.end(), '\n'));
        std::size_t line_start = read.rfind('\n');
        position.column = line_start == std::string_view::npos ? offset : offset - line_start - 1;
        return position;
    }

    // The returned pointer stays good while its value is open: an array that grows may move its
    // elements, but it only grows once the element before has been closed.
    json* place(json value) {
        if (open_.empty()) {
            document_.value = std::move(value);
            return &document_.value;
        }
        json& parent = *open_.back();
        if (parent.is_object()) return &(parent[key_] = std::move(value));
        parent.push_back(std::move(value));
        return &parent.back();
    }

    // A value has ended directly inside the top-level object.
    void member_done(std::size_t end) {
        if (open_.size() == 1 && open_.front()->is_object()) member_offsets_[member_key_] = end;
    }

    bool put(json value) {
        place(std::move(value));
        if (open_.size() == 1) member_key_ = key_;
        member_done(offset());
        return true;
    }

    // The parser reads one character past a number to find its end.
    bool put_number(json value) {
        place(std::move(value));
        if (open_.size() == 1) member_key_ = key_;
        std::size_t end = offset();
        // In `{"a":12}` the mark stands at 8, past the brace, so the end goes back to 7. A number
        // that ends the text has nothing after it, and its last digit keeps the end where it is.
        if (end > 0 && std::string_view("0123456789.eE+-").find(text_[end - 1]) == std::string_view::npos)
            --end;
        member_done(end);
        return true;
    }

    bool open(json value) {
        // Keys inside the new container overwrite key_, so the top-level name is kept apart until
        // close() needs it. This must come before the push, which changes the depth being tested.
        if (open_.size() == 1) member_key_ = key_;
        open_.push_back(place(std::move(value)));
        return true;
    }

    bool close() {
        open_.pop_back();
        member_done(offset());
        return true;
    }

    std::string_view text_;
    const char** furthest_;
    Document document_;
    std::vector<json*> open_;
    std::string key_;
    std::string member_key_;
    std::map<std::string, std::size_t> member_offsets_;
    std::string error_;
};

}  // namespace

std::expected<Document, std::string> parse(std::string_view text) {
    // The builder keeps no stack of its own, but copies and comparisons of
    // what it builds recurse: depth is bounded before anything is built.
    if (const auto at = vlmx::too_deep_at(text)) {
        const auto where = vlmx::position_at(text, *at + 1);
        return std::unexpected(located("recursion limit exceeded", {where.line, where.column}));
    }
    const char* furthest = text.data();
    Builder builder(text, &furthest);
    TrackingIterator first(text.data(), &furthest);
    TrackingIterator last(text.data() + text.size(), nullptr);
    // The last argument demands that nothing but white space follows the document, so `{} x`
    // fails.
    if (!json::sax_parse(first, last, &builder, json::input_format_t::json, true)) {
        return std::unexpected(builder.error());
    }
    return builder.take();
}

std::string message_of(const nlohmann::json::exception& error) {
    std::string_view what = error.what();
    // Cuts the library's tag: `[json.exception.out_of_range.406] number overflow` becomes `number
    // overflow`. Text without such a tag is kept whole.
    if (auto tag_end = what.find("] "); what.starts_with("[json.") && tag_end != std::string_view::npos) {
        what.remove_prefix(tag_end + 2);
    }
    return std::string(what);
}

std::string located(std::string_view message, Position position) {
    return fmt::format("{} at line {}, column {}", message, position.line, position.column);
}

}  // namespace strict_json
