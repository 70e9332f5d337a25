// Reading what a user typed or pasted to join a room: a room code or an
// invite link, with an optional host address that wins over the invite's.
// Runs on the caller's thread and keeps no state.
#pragma once
#include <expected>
#include <optional>
#include <string_view>

#include "room/secret.hpp"
#include "session/error.hpp"

namespace session::room_settings {

struct JoinTarget {
    std::optional<::room::secret::SocketAddress> host;  // absent: a bare code and no address
    ::room::secret::RoomCode code;
    std::optional<::room::secret::Fingerprint> fingerprint;  // only from an invite link
};

// A room code or a "vlmxroom://" invite link, and the host address field
// (absent or blank: none). Failures are Invalid with a text for the user.
std::expected<JoinTarget, error::SessionError> parse_join_target(std::string_view text,
                                                                 std::optional<std::string_view> host_text);

// The room address rule (private, link-local or loopback) for a socket address.
bool is_lan_socket(const ::room::secret::SocketAddress& address);

}  // namespace session::room_settings
