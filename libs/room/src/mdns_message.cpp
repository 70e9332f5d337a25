/*
 * Converts multicast DNS messages between their wire format and the Message structure, and offers
 * helpers for names and TXT pairs. decode reads the header counts, then the questions and three
 * record sections through a bounds-checked Reader; encode writes the same order through Writer.
 * Each record carries its own data length, which lets the reader step over data it cannot use and
 * lets the writer fill in the length afterwards. Broken questions reject the whole message, while
 * a broken record ends decoding with what was read so far.
 */
#include <algorithm>

#include "room/mdns.hpp"

namespace room::discovery::mdns {
namespace {

// Counts the length byte of every label and the closing zero, as on the wire.
constexpr std::size_t kMaxNameLength = 255;
constexpr std::size_t kMaxLabel = 63;
constexpr std::size_t kMaxEntries = 512;
// The top bit of the class field is a flag: in a record it asks for a cache flush, in a question
// for a unicast reply. The class itself is the lower 15 bits.
constexpr std::uint16_t kCacheFlush = 0x8000;

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> packet) : packet_(packet) {}

    std::optional<std::uint8_t> u8() {
        if (pos_ >= packet_.size()) return std::nullopt;
        return packet_[pos_++];
    }
    std::optional<std::uint16_t> u16() {
        // The subtraction is unsigned and would wrap for a position past the end; the second test
        // catches that case. A failed read leaves the position where it was.
        if (packet_.size() - pos_ < 2 || pos_ > packet_.size()) return std::nullopt;
        const std::uint16_t v = static_cast<std::uint16_t>((packet_[pos_] << 8) | packet_[pos_ + 1]);
        pos_ += 2;
        return v;
    }
    // If just the first half can be read, the position has already moved by two bytes, so parsing
    // should not go on after a failure.
    std::optional<std::uint32_t> u32() {
        const auto hi = u16();
        const auto lo = u16();
        if (!hi || !lo) return std::nullopt;
        return (std::uint32_t{*hi} << 16) | *lo;
    }
    // Returns a view into the packet, not a copy, so it is valid no longer than the packet's
    // memory.
    std::optional<std::span<const std::uint8_t>> bytes(std::size_t n) {
        if (pos_ > packet_.size() || packet_.size() - pos_ < n) return std::nullopt;
        const auto out = packet_.subspan(pos_, n);
        pos_ += n;
        return out;
    }

    // A name at the current position, following compression pointers; each
    // pointer must lead strictly backwards, which rules out every loop.
    std::optional<Name> name() {
        Name out;
        // Starts at 1 for the closing zero. The labels "room" and "local" then add 5 and 6, which
        // makes 12.
        std::size_t length = 1;
        std::size_t at = pos_;
        std::optional<std::size_t> resume;
        std::size_t floor = pos_;  // a pointer must point below this
        while (true) {
            if (at >= packet_.size()) return std::nullopt;
            const std::uint8_t len = packet_[at];
            if ((len & 0xC0) == 0xC0) {
                if (at + 1 >= packet_.size()) return std::nullopt;
                // The lower 14 bits are an offset from the start of the packet: the bytes C0 0C
                // lead to offset 12.
                const std::size_t target = (static_cast<std::size_t>(len & 0x3F) << 8) | packet_[at + 1];
                if (target >= floor) return std::nullopt;
                // Reading continues after the first pointer, however many more are followed,
                // because the rest of the name lies elsewhere in the packet.
                if (!resume) resume = at + 2;
                // Lowering the limit with each jump means that labels running forward into the
                // same pointer again are refused: its target now equals floor.
                floor = target;
                at = target;
                continue;
            }
            if ((len & 0xC0) != 0) return std::nullopt;  // reserved label types
            if (len == 0) {
                pos_ = resume.value_or(at + 1);
                return out;
            }
            if (at + 1 + len > packet_.size()) return std::nullopt;
            length += len + 1;
            if (length > kMaxNameLength) return std::nullopt;
            // Labels are copied, so the resulting name does not depend on the packet. They are raw
            // bytes and may contain any value, including a dot.
            out.emplace_back(reinterpret_cast<const char*>(&packet_[at + 1]), len);
            at += 1 + len;
        }
    }

    std::size_t pos() const { return pos_; }
    // Takes any position unchecked; read_record passes offsets it has already tested against the
    // packet.
    void seek(std::size_t pos) { pos_ = pos; }

private:
    std::span<const std::uint8_t> packet_;
    std::size_t pos_ = 0;
};

class Writer {
public:
    void u8(std::uint8_t v) { out.push_back(v); }
    void u16(std::uint16_t v) {
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v));
    }
    void u32(std::uint32_t v) {
        u16(static_cast<std::uint16_t>(v >> 16));
        u16(static_cast<std::uint16_t>(v));
    }
    // Writes names in full, without compression pointers. An empty label is skipped, since its
    // zero length byte would end the name early, and a label over 63 bytes is cut because larger
    // values in the length byte have other meanings.
    void name(const Name& name) {
        for (const auto& label : name) {
            const std::size_t len = std::min(label.size(), kMaxLabel);
            if (len == 0) continue;
            u8(static_cast<std::uint8_t>(len));
            out.insert(out.end(), label.begin(), label.begin() + static_cast<std::ptrdiff_t>(len));
        }
        u8(0);
    }
    std::vector<std::uint8_t> out;
};

// Expects the reader at the start of the data and end within the packet. Names may be read past
// end, as compression needs the whole packet; read_record compares the final position afterwards.
std::optional<Data> read_data(Reader& r, std::uint16_t type, std::size_t end) {
    switch (type) {
        case kTypePtr: {
            auto target = r.name();
            if (!target) return std::nullopt;
            return Ptr{std::move(*target)};
        }
        case kTypeSrv: {
            Srv srv;
            // The three reads happen in the written order, because each variable in a declaration
            // is fully initialised before the next.
            const auto p = r.u16(), w = r.u16(), port = r.u16();
            if (!p || !w || !port) return std::nullopt;
            auto target = r.name();
            if (!target) return std::nullopt;
            return Srv{*p, *w, *port, std::move(*target)};
        }
        case kTypeTxt: {
            Txt txt;
            while (r.pos() < end) {
                const auto len = r.u8();
                // A string must end inside this record, even when the packet has more bytes to
                // offer.
                if (!len || r.pos() + *len > end) return std::nullopt;
                const auto text = r.bytes(*len);
                if (!text) return std::nullopt;
                txt.strings.emplace_back(reinterpret_cast<const char*>(text->data()), text->size());
            }
            return txt;
        }
        case kTypeA: {
            // The exact length is tested first, which also makes the unchecked use of bytes(4)
            // valid: read_record has confirmed that the data is present.
            if (end - r.pos() != 4) return std::nullopt;
            A a;
            std::copy_n(r.bytes(4)->begin(), 4, a.address.begin());
            return a;
        }
        case kTypeAaaa: {
            if (end - r.pos() != 16) return std::nullopt;
            Aaaa a;
            std::copy_n(r.bytes(16)->begin(), 16, a.address.begin());
            return a;
        }
        default:
            // Reads nothing and keeps just the type number; the caller skips the content.
            return Other{type};
    }
}

// false: the framing broke and nothing after this can be read.
bool read_record(Reader& r, std::vector<Record>& out) {
    auto name = r.name();
    const auto type = r.u16(), klass = r.u16();
    const auto ttl = r.u32();
    const auto rdlength = r.u16();
    if (!name || !type || !klass || !ttl || !rdlength) return false;
    const std::size_t start = r.pos();
    // This read merely tests that the whole data is present; the position then goes back so that
    // read_data can parse it.
    if (!r.bytes(*rdlength)) return false;
    const std::size_t end = start + *rdlength;
    r.seek(start);
    auto data = read_data(r, *type, end);
    // Data that does not fill its length exactly is as bad as data that overruns it.
    const bool fits = r.pos() == end || std::holds_alternative<Other>(data.value_or(Other{}));
    // Moves to the declared end whatever read_data did, so one malformed or unknown record does
    // not disturb the next.
    r.seek(end);
    // A class field of 0x8001 is class IN with the cache-flush flag. Records of other classes are
    // left out without an error.
    if (data && fits && (*klass & 0x7FFF) == kClassIn)
        out.push_back(Record{std::move(*name), (*klass & kCacheFlush) != 0, *ttl, std::move(*data)});
    return true;
}

void write_record(Writer& w, const Record& record) {
    w.name(record.name);
    w.u16(record.type());
    w.u16(static_cast<std::uint16_t>(kClassIn | (record.cache_flush ? kCacheFlush : 0)));
    w.u32(record.ttl);
    // The length is not known yet, so two zero bytes hold its place. An index is kept rather than
    // a pointer, because the vector may move its memory as it grows.
    const std::size_t length_at = w.out.size();
    w.u16(0);
    std::visit(
        [&](const auto& d) {
            using T = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<T, Ptr>) {
                w.name(d.target);
            } else if constexpr (std::is_same_v<T, Srv>) {
                w.u16(d.priority);
                w.u16(d.weight);
                w.u16(d.port);
                w.name(d.target);
            } else if constexpr (std::is_same_v<T, Txt>) {
                for (const auto& s : d.strings) {
                    const std::size_t len = std::min<std::size_t>(s.size(), 255);
                    w.u8(static_cast<std::uint8_t>(len));
                    w.out.insert(w.out.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(len));
                }
                if (d.strings.empty()) w.u8(0);  // a TXT record is never empty
            } else if constexpr (std::is_same_v<T, A> || std::is_same_v<T, Aaaa>) {
                w.out.insert(w.out.end(), d.address.begin(), d.address.end());
            }
        },
        record.data);
    // The two placeholder bytes are not part of the data: an IPv4 address record gets length 4. An
    // Other record writes no data and gets 0.
    const std::size_t length = w.out.size() - length_at - 2;
    w.out[length_at] = static_cast<std::uint8_t>(length >> 8);
    w.out[length_at + 1] = static_cast<std::uint8_t>(length);
}

// Folds ASCII letters alone and ignores the locale, so other bytes in a name must match exactly.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// The number follows from the alternative held in data, so type and content cannot disagree; Other
// carries its own number.
std::uint16_t Record::type() const {
    return std::visit(
        [](const auto& d) -> std::uint16_t {
            using T = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<T, Ptr>) return kTypePtr;
            if constexpr (std::is_same_v<T, Srv>) return kTypeSrv;
            if constexpr (std::is_same_v<T, Txt>) return kTypeTxt;
            if constexpr (std::is_same_v<T, A>) return kTypeA;
            if constexpr (std::is_same_v<T, Aaaa>) return kTypeAaaa;
            if constexpr (std::is_same_v<T, Other>) return d.type;
        },
        data);
}

// Empty parts are dropped, so "a..b." gives the labels a and b, and both "" and "." give the root
// name without labels.
Name name_of(std::string_view dotted) {
    Name out;
    while (!dotted.empty()) {
        const std::size_t dot = dotted.find('.');
        if (dot != 0) out.emplace_back(dotted.substr(0, dot));
        if (dot == std::string_view::npos) break;
        dotted.remove_prefix(dot + 1);
    }
    return out;
}

// Puts a dot after every label, the last included: a and b become "a.b.".
std::string text_of(const Name& name) {
    std::string out;
    for (const auto& label : name) out += label + ".";
    return out.empty() ? "." : out;
}

bool same_name(const Name& a, const Name& b) {
    // The form with both end iterators also compares lengths, so a name that is a mere prefix of
    // another does not match.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const std::string& x, const std::string& y) {
        return std::equal(x.begin(), x.end(), y.begin(), y.end(),
                          [](char p, char q) { return lower(p) == lower(q); });
    });
}

std::vector<std::uint8_t> encode(const Message& message) {
    Writer w;
    w.u16(message.id);
    w.u16(message.flags);
    w.u16(static_cast<std::uint16_t>(message.questions.size()));
    w.u16(static_cast<std::uint16_t>(message.answers.size()));
    w.u16(static_cast<std::uint16_t>(message.authorities.size()));
    w.u16(static_cast<std::uint16_t>(message.additionals.size()));
    for (const auto& q : message.questions) {
        w.name(q.name);
        w.u16(q.type);
        w.u16(static_cast<std::uint16_t>(kClassIn | (q.unicast_response ? 0x8000 : 0)));
    }
    for (const auto* section : {&message.answers, &message.authorities, &message.additionals})
        for (const auto& r : *section) write_record(w, r);
    // out is a member of a local object, so without the move it would be copied.
    return std::move(w.out);
}

std::optional<Message> decode(std::span<const std::uint8_t> packet) {
    Reader r(packet);
    Message m;
    const auto id = r.u16(), flags = r.u16(), qd = r.u16(), an = r.u16(), ns = r.u16(), ar = r.u16();
    if (!id || !flags || !qd || !an || !ns || !ar) return std::nullopt;
    m.id = *id;
    m.flags = *flags;
    // Checked before any entry is parsed, so a tiny packet with huge counts is rejected at once.
    if (std::size_t{*qd} + *an + *ns + *ar > kMaxEntries) return std::nullopt;
    for (std::uint16_t i = 0; i < *qd; ++i) {
        auto name = r.name();
        const auto type = r.u16(), klass = r.u16();
        if (!name || !type || !klass) return std::nullopt;
        m.questions.push_back(Question{std::move(*name), *type, (*klass & 0x8000) != 0});
    }
    const std::pair<std::uint16_t, std::vector<Record>*> sections[] = {
        {*an, &m.answers}, {*ns, &m.authorities}, {*ar, &m.additionals}};
    for (const auto& [count, out] : sections) {
        for (std::uint16_t i = 0; i < count; ++i)
            if (!read_record(r, *out)) return m;
    }
    return m;
}

std::vector<std::pair<std::string, std::string>> txt_pairs(const Txt& txt) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& s : txt.strings) {
        // Splits at the first equals sign: "a=b=c" gives a and "b=c". A string without one becomes
        // a key with an empty value, the same as "a=", and one that starts with the sign has no
        // key and is skipped. Repeated keys stay, in order.
        const std::size_t eq = s.find('=');
        if (s.empty() || eq == 0) continue;
        if (eq == std::string::npos) {
            out.emplace_back(s, "");
        } else {
            out.emplace_back(s.substr(0, eq), s.substr(eq + 1));
        }
    }
    return out;
}

// Always writes the equals sign, so a bare key read by txt_pairs comes back as "key=". A string
// over 255 bytes is cut later, in write_record.
Txt txt_of(const std::vector<std::pair<std::string, std::string>>& pairs) {
    Txt txt;
    for (const auto& [k, v] : pairs) txt.strings.push_back(k + "=" + v);
    return txt;
}

}  // namespace room::discovery::mdns
