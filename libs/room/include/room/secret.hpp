// The room code (the short shared secret members type in), the key derived
// from it, and the invite link that carries it. Control side only. A code is
// a secret: never log it, nor an invite link, nor a derived key.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <netinet/in.h>

#include "room/error.hpp"

namespace room::secret {

// Protocol constants: every computer of a room must use the same ones.
inline constexpr std::string_view kKeyLabel = "vlmx-room-v1";  // 12 bytes, the salt's prefix
inline constexpr std::uint32_t kPbkdf2Iterations = 600'000;
inline constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

using Psk = std::array<std::uint8_t, 32>;
using Fingerprint = std::array<std::uint8_t, 8>;

class RoomCode {
public:
    static RoomCode generate();
    static std::expected<RoomCode, error::Error> parse(std::string_view text);

    // The 8 symbols, upper case, no hyphen.
    std::string_view symbols() const { return {symbols_.data(), symbols_.size()}; }
    // "ABCD-EFGH": what the host shows and writes into invites.
    std::string display() const;
    Psk derive_psk(std::uint32_t room_id, std::uint32_t iterations) const;

    friend bool operator==(const RoomCode&, const RoomCode&) = default;
    RoomCode(const RoomCode&) = default;
    RoomCode& operator=(const RoomCode&) = default;
    ~RoomCode();  // wipes the symbols

private:
    explicit RoomCode(std::array<char, 8> symbols) : symbols_(symbols) {}
    std::array<char, 8> symbols_;
};

// An IPv4 or IPv6 socket address with its port.
struct SocketAddress {
    sockaddr_storage storage{};

    static std::optional<SocketAddress> parse(std::string_view text);
    std::string to_string() const;  // 192.168.1.20:47600, [fe80::1]:47600
    friend bool operator==(const SocketAddress& a, const SocketAddress& b) {
        return a.to_string() == b.to_string();
    }
};

// The first 8 bytes of SHA-256 over a host's static public key.
Fingerprint fingerprint_of(const std::array<std::uint8_t, 32>& public_key);

struct Invite {
    std::string code;  // as written in the link; valid by RoomCode::parse
    SocketAddress host;
    std::uint32_t room_id = 0;
    std::optional<Fingerprint> fingerprint;

    std::string to_uri() const;
    static std::expected<Invite, error::Error> parse(std::string_view text);
};

}  // namespace room::secret
