// The room part of the settings record and its rules: clamping, checks,
// the local-network address rule and reading typed host addresses.
// Everything runs on the caller's thread and keeps no state.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace session::room_settings {

enum class RoomRoleSetting : std::uint8_t { None = 0, Host = 1, Member = 2 };
enum class RoomModeSetting : std::uint8_t { SingleAudio = 0, SpeakerTiles = 1 };

std::string_view to_text(RoomRoleSetting role);
std::string_view to_text(RoomModeSetting mode);
std::optional<RoomRoleSetting> parse_room_role(std::string_view text);
std::optional<RoomModeSetting> parse_room_mode(std::string_view text);

// Default port of a room host, taken by an address typed without a port.
inline constexpr std::uint16_t kDefaultRoomPort = 47600;

struct Ipv4 {
    std::array<std::uint8_t, 4> octets{};
    friend bool operator==(const Ipv4&, const Ipv4&) = default;
};
struct Ipv6 {
    std::array<std::uint8_t, 16> octets{};
    friend bool operator==(const Ipv6&, const Ipv6&) = default;
};
using IpAddress = std::variant<Ipv4, Ipv6>;

struct SocketAddress {
    IpAddress ip;
    std::uint16_t port = 0;
    std::uint32_t scope_id = 0;  // IPv6 only

    // "a.b.c.d:port" or "[v6%scope]:port" (RFC 5952 text; scope only when not 0).
    std::string to_string() const;
    friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// Reads "a.b.c.d:port" or "[v6]:port" (an optional numeric "%scope" inside the
// brackets); a bare address without a port does not read.
std::optional<SocketAddress> parse_socket_address(std::string_view text);
std::optional<IpAddress> parse_ip(std::string_view text);
std::string ip_to_string(const IpAddress& ip);

// Private, link-local or loopback. IPv4-mapped IPv6 addresses are not.
bool is_lan_address(const IpAddress& ip);

struct RoomSettings {
    RoomRoleSetting role = RoomRoleSetting::None;
    RoomModeSetting mode = RoomModeSetting::SingleAudio;
    std::string display_name;
    std::optional<std::string> last_host_address;
    std::optional<std::string> speaker_device;
    std::uint32_t sample_rate_hz = 16000;

    // Forces every field into its constraint; never fails.
    void clamp();
    // The first broken rule as a text for the user.
    std::expected<void, std::string> validate() const;

    friend bool operator==(const RoomSettings&, const RoomSettings&) = default;
};

inline constexpr std::size_t kMaxDisplayNameChars = 40;

std::expected<void, std::string> validate_display_name(std::string_view name);

// True for any device whose name holds "vellumix" in any letter case.
bool is_own_virtual_device(std::string_view name);

// This computer's address on the local network (never loopback), or none.
std::optional<IpAddress> detect_lan_ip();

// Reads a host address the user typed: with a port, or a bare IPv4/IPv6
// address given the default room port. `label` names the field in messages.
std::expected<SocketAddress, std::string> parse_host_address(std::string_view text, std::string_view label);

}  // namespace session::room_settings
