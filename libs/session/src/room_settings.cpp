/*
 * Cleans and checks the room part of the settings, and parses, prints and classifies network
 * addresses. The same rules are applied in two ways: clamp() repairs or drops bad values silently,
 * while validate() and parse_host_address() return a message. Both rest on parse_socket_address
 * for the form and is_lan_address for the range, so a host outside the local network passes
 * neither. detect_lan_ip stands apart and asks the operating system for this machine's own
 * address.
 */
#include "session/room_settings.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "vlmx/text.hpp"
#include "words.hpp"

namespace session::room_settings {
namespace {

using detail::parse_word;

// Indexed by the enumeration's value, so the order must follow its members; a value past the end
// makes at() throw.
constexpr std::array<std::string_view, 3> kRoleTexts{"none", "host", "member"};
constexpr std::array<std::string_view, 2> kModeTexts{"singleAudio", "speakerTiles"};

// The whole text has to be a number that fits T: "47600x" leaves a rest, and 70000 overflows a
// 16-bit port. A sign or leading space is refused by the first test, while leading zeros are
// accepted.
template <typename T>
std::optional<T> parse_decimal(std::string_view text) {
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    T value{};
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

// inet_pton wants a terminated string, which a string_view does not promise, hence the copy.
std::optional<Ipv4> parse_v4(std::string_view text) {
    const std::string s(text);
    Ipv4 ip;
    if (inet_pton(AF_INET, s.c_str(), ip.octets.data()) != 1) return std::nullopt;
    return ip;
}

std::optional<Ipv6> parse_v6(std::string_view text) {
    const std::string s(text);
    Ipv6 ip;
    if (inet_pton(AF_INET6, s.c_str(), ip.octets.data()) != 1) return std::nullopt;
    return ip;
}

bool is_loopback(const IpAddress& ip) {
    if (const auto* v4 = std::get_if<Ipv4>(&ip)) return v4->octets[0] == 127;
    const auto& o = std::get<Ipv6>(ip).octets;
    for (std::size_t i = 0; i < 15; ++i) {
        if (o[i] != 0) return false;
    }
    return o[15] == 1;
}

std::string not_lan_text(std::string_view label) {
    return fmt::format(
        "{} must be an address on your local network (private, link-local or loopback), not a public one",
        label);
}

std::string look_like_text(std::string_view label, std::string_view text) {
    return fmt::format("{} must look like 192.168.1.20:47600 (an address and a port), not \"{}\"", label,
                       text);
}

}  // namespace

std::string_view to_text(RoomRoleSetting role) { return kRoleTexts.at(static_cast<std::size_t>(role)); }
std::string_view to_text(RoomModeSetting mode) { return kModeTexts.at(static_cast<std::size_t>(mode)); }
std::optional<RoomRoleSetting> parse_room_role(std::string_view text) {
    return parse_word<RoomRoleSetting>(kRoleTexts, text);
}
std::optional<RoomModeSetting> parse_room_mode(std::string_view text) {
    return parse_word<RoomModeSetting>(kModeTexts, text);
}

std::optional<IpAddress> parse_ip(std::string_view text) {
    if (auto v4 = parse_v4(text)) return *v4;
    if (auto v6 = parse_v6(text)) return *v6;
    return std::nullopt;
}

std::string ip_to_string(const IpAddress& ip) {
    char buffer[INET6_ADDRSTRLEN] = {};
    if (const auto* v4 = std::get_if<Ipv4>(&ip)) {
        inet_ntop(AF_INET, v4->octets.data(), buffer, sizeof buffer);
    } else {
        inet_ntop(AF_INET6, std::get<Ipv6>(ip).octets.data(), buffer, sizeof buffer);
    }
    return buffer;
}

// IPv6 goes in brackets so that its colons cannot be mixed up with the one before the port. A
// scope of 0 counts as none and is left out. The result can be read back by parse_socket_address.
std::string SocketAddress::to_string() const {
    if (std::holds_alternative<Ipv4>(ip)) return fmt::format("{}:{}", ip_to_string(ip), port);
    if (scope_id != 0) return fmt::format("[{}%{}]:{}", ip_to_string(ip), scope_id, port);
    return fmt::format("[{}]:{}", ip_to_string(ip), port);
}

// A port is required in both forms. "[fe80::1%3]:47600" gives scope 3 and port 47600; the scope
// must be a number, so an interface name such as %eth0 is refused.
std::optional<SocketAddress> parse_socket_address(std::string_view text) {
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        // Makes sure a colon follows the bracket, which also keeps substr(close + 2) within the
        // text; "[::1]:" then gives an empty port and is refused.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        std::string_view inside = text.substr(1, close - 1);
        std::uint32_t scope = 0;
        if (const auto percent = inside.find('%'); percent != std::string_view::npos) {
            auto parsed_scope = parse_decimal<std::uint32_t>(inside.substr(percent + 1));
            if (!parsed_scope) return std::nullopt;
            scope = *parsed_scope;
            inside = inside.substr(0, percent);
        }
        auto v6 = parse_v6(inside);
        auto port = parse_decimal<std::uint16_t>(text.substr(close + 2));
        if (!v6 || !port) return std::nullopt;
        return SocketAddress{*v6, *port, scope};
    }
    // Without brackets only IPv4 can pass: "fe80::1" splits into "fe80:" and "1", and the first
    // half is no IPv4 address.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto v4 = parse_v4(text.substr(0, colon));
    auto port = parse_decimal<std::uint16_t>(text.substr(colon + 1));
    if (!v4 || !port) return std::nullopt;
    return SocketAddress{*v4, *port, 0};
}

bool is_lan_address(const IpAddress& ip) {
    if (const auto* v4 = std::get_if<Ipv4>(&ip)) {
        const auto& o = v4->octets;
        // The mask covers 172.16 to 172.31: 31 & 0xF0 is 16, while 32 & 0xF0 is 32 and falls
        // outside.
        return o[0] == 10 || (o[0] == 172 && (o[1] & 0xF0) == 16) || (o[0] == 192 && o[1] == 168) ||
               (o[0] == 169 && o[1] == 254) || o[0] == 127;
    }
    const auto& o = std::get<Ipv6>(ip).octets;
    // The masks keep the fixed leading bits, so link-local covers fe80 to febf, and unique-local
    // covers first bytes fc and fd.
    const bool link_local = o[0] == 0xFE && (o[1] & 0xC0) == 0x80;
    const bool unique_local = (o[0] & 0xFE) == 0xFC;
    return link_local || unique_local || is_loopback(ip);
}

void RoomSettings::clamp() {
    std::u32string name;
    // Control characters go first, since removing one can expose a space at the edge. The trim
    // before the cut keeps leading spaces from using up the limit, and the one after it removes a
    // space on which the cut happened to end.
    for (char32_t c : vlmx::decode_utf8(display_name)) {
        if (!vlmx::is_control_scalar(c)) name.push_back(c);
    }
    std::string cleaned = vlmx::encode_utf8(name);
    display_name = std::string(vlmx::trim_white_space_end(
        vlmx::scalar_prefix(vlmx::trim_white_space(cleaned), kMaxDisplayNameChars)));

    if (last_host_address) {
        auto address = parse_socket_address(vlmx::trim_white_space(*last_host_address));
        if (address && is_lan_address(address->ip)) {
            last_host_address = address->to_string();
        } else {
            last_host_address.reset();
        }
    }
    if (speaker_device) {
        const auto trimmed = vlmx::trim_white_space(*speaker_device);
        if (trimmed.empty() || is_own_virtual_device(trimmed)) {
            speaker_device.reset();
        } else {
            speaker_device = std::string(trimmed);
        }
    }
    if (sample_rate_hz != 16000 && sample_rate_hz != 32000 && sample_rate_hz != 48000) {
        // Picks the nearest rate, with a tie going down: 24000 becomes 16000, 40000 becomes 32000
        // and 44100 becomes 48000.
        sample_rate_hz = sample_rate_hz <= 24000 ? 16000 : sample_rate_hz <= 40000 ? 32000 : 48000;
    }
}

// Counts the name as given, without trimming, so surrounding spaces use up the limit here though
// not in clamp().
std::expected<void, std::string> validate_display_name(std::string_view name) {
    const auto count = vlmx::scalar_count(name);
    if (count > kMaxDisplayNameChars) {
        return std::unexpected(fmt::format("room.displayName must be at most {} characters (got {})",
                                           kMaxDisplayNameChars, count));
    }
    for (char32_t c : vlmx::decode_utf8(name)) {
        if (vlmx::is_control_scalar(c))
            return std::unexpected("room.displayName must not contain control characters");
    }
    return {};
}

std::expected<void, std::string> RoomSettings::validate() const {
    if (auto name = validate_display_name(display_name); !name) return name;
    if (last_host_address) {
        auto address = parse_socket_address(vlmx::trim_white_space(*last_host_address));
        if (!address) return std::unexpected(look_like_text("room.lastHostAddress", *last_host_address));
        if (!is_lan_address(address->ip)) return std::unexpected(not_lan_text("room.lastHostAddress"));
    }
    if (speaker_device) {
        const auto trimmed = vlmx::trim_white_space(*speaker_device);
        if (trimmed.empty())
            return std::unexpected("room.speakerDevice must not be empty (use null for none)");
        if (is_own_virtual_device(trimmed)) {
            return std::unexpected(
                "room.speakerDevice must be a real speaker or headphones, not a Vellumix device");
        }
    }
    if (sample_rate_hz != 16000 && sample_rate_hz != 32000 && sample_rate_hz != 48000) {
        return std::unexpected(
            fmt::format("room.sampleRateHz must be 16000, 32000 or 48000 (got {})", sample_rate_hz));
    }
    return {};
}

bool is_own_virtual_device(std::string_view name) {
    return vlmx::to_lower(name).find("vellumix") != std::string::npos;
}

std::optional<IpAddress> detect_lan_ip() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    std::optional<IpAddress> found;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(9);
    inet_pton(AF_INET, "192.0.2.1", &target.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0) {
        int rc;
        do {
            // Connecting a datagram socket sends nothing; it makes the system choose a route and
            // with it a local address, which getsockname then reads. Without a route the call
            // fails and the result stays empty.
            rc = ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target);
        } while (rc != 0 && errno == EINTR);
        sockaddr_in local{};
        socklen_t len = sizeof local;
        if (rc == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
            Ipv4 ip;
            std::memcpy(ip.octets.data(), &local.sin_addr, 4);
            if (is_lan_address(ip) && !is_loopback(ip)) found = ip;
        }
    }
    ::close(fd);
    return found;
}

std::expected<SocketAddress, std::string> parse_host_address(std::string_view text, std::string_view label) {
    const auto trimmed = vlmx::trim_white_space(text);
    std::optional<SocketAddress> address = parse_socket_address(trimmed);
    if (!address) {
        if (auto v4 = parse_v4(trimmed)) {
            address = SocketAddress{*v4, kDefaultRoomPort, 0};
        } else if (auto v6 = parse_v6(trimmed)) {
            address = SocketAddress{*v6, kDefaultRoomPort, 0};
        }
    }
    if (!address) return std::unexpected(look_like_text(label, trimmed));
    if (!is_lan_address(address->ip)) return std::unexpected(not_lan_text(label));
    return *address;
}

}  // namespace session::room_settings
