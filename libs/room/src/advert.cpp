/*
 * Turns a room's advert into TXT key/value pairs and back, and IP addresses into text and back.
 * to_txt() and from_txt() must agree on the keys and on the number base of each value. Reading
 * runs through field(), which finds a key, and read_number(), which checks its digits and range.
 * The first failure ends the parse with an error that names the key. The room name and port are
 * not in the pairs, so the caller of from_txt() supplies them.
 */
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "room/discovery.hpp"

namespace room::discovery {
namespace {

// Optional '+', then one or more digits of `base`, at most `max`.
std::optional<std::uint32_t> read_number(std::string_view text, int base, std::uint64_t max) {
    // A lone "+" becomes empty here and is refused by the next check.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        int digit = 0;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
        // Checking after each digit keeps value at or below max before the next multiplication, so
        // a long digit string cannot overflow 64 bits.
        if (value > max) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::expected<std::uint32_t, error::Error> field(const TxtPairs& pairs, std::string_view key, int base,
                                                 std::uint64_t max) {
    // Keys match exactly, case included, and the first of several equal keys wins.
    const auto it = std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == key; });
    if (it == pairs.end()) return std::unexpected(error::Discovery{fmt::format("record has no '{}'", key)});
    const auto value = read_number(it->second, base, max);
    if (!value) return std::unexpected(error::Discovery{fmt::format("bad '{}'", key)});
    return *value;
}

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    const std::string s(text);
    IpAddress ip;
    // The default family stands for IPv4; it is changed only before the IPv6 attempt.
    if (::inet_pton(AF_INET, s.c_str(), ip.bytes) == 1) return ip;
    ip.family = AF_INET6;
    if (::inet_pton(AF_INET6, s.c_str(), ip.bytes) == 1) return ip;
    return std::nullopt;
}

std::string IpAddress::to_string() const {
    char buf[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(family, bytes, buf, sizeof buf);
    return buf;
}

bool operator==(const IpAddress& a, const IpAddress& b) {
    // An IPv4 address fills only the first 4 bytes, so the rest must not take part.
    return a.family == b.family && std::memcmp(a.bytes, b.bytes, a.family == AF_INET ? 4 : 16) == 0;
}

TxtPairs RoomAdvert::to_txt() const {
    return {{"v", fmt::format("{}", version)},
            {"rid", fmt::format("{:08x}", room_id)},
            {"mode", fmt::format("{}", mode)},
            {"n", fmt::format("{}", member_count)}};
}

std::expected<RoomAdvert, error::Error> RoomAdvert::from_txt(std::string_view instance_name,
                                                             std::uint16_t port, const TxtPairs& pairs) {
    const auto rid = field(pairs, "rid", 16, 0xFFFFFFFFu);
    if (!rid) return std::unexpected(rid.error());
    const auto mode = field(pairs, "mode", 10, 255);
    if (!mode) return std::unexpected(mode.error());
    if (*mode != 1 && *mode != 2) return std::unexpected(error::Discovery{"bad 'mode'"});
    const auto version = field(pairs, "v", 10, 255);
    if (!version) return std::unexpected(version.error());
    const auto members = field(pairs, "n", 10, 255);
    if (!members) return std::unexpected(members.error());
    // The limit of 255 passed to field() means these casts to 8 bits lose nothing.
    return RoomAdvert{std::string(instance_name),
                      *rid,
                      port,
                      static_cast<std::uint8_t>(*mode),
                      static_cast<std::uint8_t>(*version),
                      static_cast<std::uint8_t>(*members)};
}

}  // namespace room::discovery
