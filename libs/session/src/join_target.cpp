/*
 * Reads what a user typed, pasted or scanned to join a room and gives the code with an optional
 * host and fingerprint. The text is either an invite link or a bare code, and an address typed
 * beside it takes precedence.
 */
#include "session/join_target.hpp"

#include <string>

#include "session/room_settings.hpp"
#include "vlmx/text.hpp"

namespace session::room_settings {
namespace {

constexpr std::string_view kInviteScheme = "vlmxroom://";
constexpr std::string_view kBadInvite =
    "That invite link is not valid. Scan or paste it again, or type the room code.";
constexpr std::string_view kBadCode = "That is not a room code. It has 8 letters and digits, like AB12-CD34.";
constexpr std::string_view kInviteOutside =
    "The invite points to an address outside your local network. Rooms only work on the same network.";

error::SessionError invalid(std::string_view message) {
    return error::SessionError::Invalid{std::string(message)};
}

}  // namespace

// Goes through text to reach the parsed form that is_lan_address takes. An address that does not
// parse back counts as outside the network.
bool is_lan_socket(const ::room::secret::SocketAddress& address) {
    const auto parsed = parse_socket_address(address.to_string());
    return parsed && is_lan_address(parsed->ip);
}

std::expected<JoinTarget, error::SessionError> parse_join_target(std::string_view text,
                                                                 std::optional<std::string_view> host_text) {
    const std::string_view trimmed = vlmx::trim_white_space(text);
    std::optional<::room::secret::SocketAddress> host;
    std::optional<::room::secret::Fingerprint> fingerprint;
    std::optional<::room::secret::RoomCode> code;
    // The scheme decides the path: text that starts with it must be a valid invite and is never
    // tried as a bare code.
    if (trimmed.starts_with(kInviteScheme)) {
        auto invite = ::room::secret::Invite::parse(trimmed);
        if (!invite) return std::unexpected(invalid(kBadInvite));
        // The invite carries its code as text, so it can be well formed and still hold a bad code.
        auto parsed = ::room::secret::RoomCode::parse(invite->code);
        if (!parsed) return std::unexpected(invalid(kBadCode));
        code = *parsed;
        host = invite->host;
        fingerprint = invite->fingerprint;
    } else {
        auto parsed = ::room::secret::RoomCode::parse(trimmed);
        if (!parsed) return std::unexpected(invalid(kBadCode));
        code = *parsed;
    }

    const std::string_view typed = host_text ? vlmx::trim_white_space(*host_text) : std::string_view();
    // Replaces only the host; the invite's fingerprint stays. A blank field counts as not typed.
    if (!typed.empty()) {
        auto address = parse_host_address(typed, "The host address");
        if (!address) return std::unexpected(invalid(address.error()));
        auto converted = ::room::secret::SocketAddress::parse(address->to_string());
        if (!converted) return std::unexpected(invalid(kBadInvite));  // not reached: the text is our own
        host = *converted;
    } else if (host && !is_lan_socket(*host)) {
        return std::unexpected(invalid(kInviteOutside));
    }
    // The host is still empty after a bare code without an address, and the caller has to handle
    // that.
    return JoinTarget{host, *code, fingerprint};
}

}  // namespace session::room_settings
