// The two unencrypted probe packets: a member asks, before any handshake,
// whether a room host listens at an address and what room it serves.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace room::probe {

inline constexpr std::size_t kRequestSize = 48;
inline constexpr std::size_t kReplyHeader = 17;

using Nonce = std::array<std::uint8_t, 4>;

struct Reply {
    std::uint8_t version = 0;
    std::uint32_t room_id = 0;
    std::uint8_t mode = 0;
    std::uint8_t members = 0;
    std::uint32_t sample_rate = 0;
    std::string room_name;
};

std::array<std::uint8_t, kRequestSize> request(const Nonce& nonce);
// The reply's bytes; the name is cut to 32 bytes at a character boundary.
std::vector<std::uint8_t> reply(const Nonce& nonce, const Reply& reply);
// A reply to our nonce with a sound layout (length, mode 1 or 2, UTF-8 name);
// the version and the rate are the caller's to judge.
std::optional<Reply> read_reply(std::span<const std::uint8_t> packet, const Nonce& nonce);

}  // namespace room::probe
