// Multicast DNS messages (RFC 6762 over the DNS layout of RFC 1035): the
// records a room's responder publishes and its browser reads back. Reading
// is safe on hostile input: every read is bounds-checked, compression
// pointers may only point backwards, and a record whose data does not parse
// is skipped rather than failing the message.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace room::discovery::mdns {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypePtr = 12;
inline constexpr std::uint16_t kTypeTxt = 16;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint16_t kTypeSrv = 33;
inline constexpr std::uint16_t kTypeAny = 255;
inline constexpr std::uint16_t kClassIn = 1;
inline constexpr std::uint16_t kFlagResponse = 0x8400;  // response, authoritative
inline constexpr std::size_t kMaxPacket = 9000;

// A domain name as its labels; a label may itself hold dots (instance names).
using Name = std::vector<std::string>;

Name name_of(std::string_view dotted);         // "_vlmx-room._udp.local." -> 3 labels
std::string text_of(const Name& name);         // labels joined by '.', with the final '.'
bool same_name(const Name& a, const Name& b);  // ASCII letters compare without case

struct Question {
    Name name;
    std::uint16_t type = kTypePtr;
    bool unicast_response = false;  // the QU bit
};

struct Ptr {
    Name target;
    friend bool operator==(const Ptr&, const Ptr&) = default;
};
struct Srv {
    std::uint16_t priority = 0;
    std::uint16_t weight = 0;
    std::uint16_t port = 0;
    Name target;
    friend bool operator==(const Srv&, const Srv&) = default;
};
struct Txt {
    std::vector<std::string> strings;
    friend bool operator==(const Txt&, const Txt&) = default;
};
struct A {
    std::array<std::uint8_t, 4> address{};
    friend bool operator==(const A&, const A&) = default;
};
struct Aaaa {
    std::array<std::uint8_t, 16> address{};
    friend bool operator==(const Aaaa&, const Aaaa&) = default;
};
struct Other {
    std::uint16_t type = 0;
    friend bool operator==(const Other&, const Other&) = default;
};
using Data = std::variant<Ptr, Srv, Txt, A, Aaaa, Other>;

struct Record {
    Name name;
    bool cache_flush = false;
    std::uint32_t ttl = 0;
    Data data;

    std::uint16_t type() const;
};

struct Message {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    std::vector<Question> questions;
    std::vector<Record> answers;
    std::vector<Record> authorities;
    std::vector<Record> additionals;

    bool is_response() const { return (flags & 0x8000) != 0; }
};

std::vector<std::uint8_t> encode(const Message& message);
// Nothing when the header or a question does not parse; records are read
// up to the first one whose framing breaks, skipping those whose data is bad.
std::optional<Message> decode(std::span<const std::uint8_t> packet);

// A TXT record's strings as (key, value) pairs: "key=value", or "key" alone
// with an empty value; empty strings and strings without a key are left out.
std::vector<std::pair<std::string, std::string>> txt_pairs(const Txt& txt);
Txt txt_of(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace room::discovery::mdns
