// The room handshake (Noise XXpsk3 over X25519, ChaCha20-Poly1305, BLAKE2s:
// only a member that knows the room code completes message 3) and the
// encrypted transport that follows, with explicit 64-bit counters and a
// 128-packet replay window. Owned by the room network thread; no I/O here.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "room/error.hpp"
#include "room/noise.hpp"
#include "room/primitives.hpp"
#include "room/secret.hpp"
#include "room/wire.hpp"

namespace room::crypto {

inline constexpr std::uint8_t kHandshake1 = 0xA1;
inline constexpr std::uint8_t kHandshake2 = 0xA2;
inline constexpr std::uint8_t kHandshake3 = 0xA3;
inline constexpr std::uint8_t kTransport = 0xD0;
inline constexpr std::size_t kTransportOverhead = 29;  // type, session id, counter, tag
inline constexpr std::size_t kMaxPlaintext = 65519;
inline constexpr std::size_t kPrologueSize = 14;

// A Curve25519 key pair: one per hosted room, one per join.
struct Identity {
    primitives::Key private_key{};
    primitives::Key public_key{};

    static std::expected<Identity, error::Error> generate();
    secret::Fingerprint fingerprint() const { return secret::fingerprint_of(public_key); }
    ~Identity() { primitives::wipe(private_key); }
};

// Fixed tag, protocol version 1, room id (big-endian).
std::array<std::uint8_t, kPrologueSize> prologue(std::uint32_t room_id);
// The handshake configuration: pre-shared key at position 3, prologue, static key.
std::expected<noise::Config, error::Error> builder(const secret::Psk& psk,
                                                   std::span<const std::uint8_t> prologue,
                                                   const primitives::Key& static_private);
// type ‖ id (big-endian) ‖ message.
std::vector<std::uint8_t> hs_packet(std::uint8_t type, std::uint32_t id,
                                    std::span<const std::uint8_t> message);

// One end of an encrypted session with one peer.
class Session {
public:
    // Writes one transport packet of plaintext.size() + 29 bytes into out.
    std::expected<std::size_t, error::Error> seal(std::span<const std::uint8_t> plaintext,
                                                  std::span<std::uint8_t> out);
    // The plaintext length when the packet is authentic and not a replay;
    // nullopt otherwise (the caller drops it). The caller has matched the
    // session id already.
    std::optional<std::size_t> open(std::span<const std::uint8_t> packet, std::span<std::uint8_t> out);

    std::uint32_t session_id() const { return session_id_; }
    std::uint64_t send_counter() const { return send_counter_; }
    const primitives::Key& remote_static() const { return remote_static_; }

    Session(Session&&) noexcept = default;
    Session& operator=(Session&&) noexcept = default;

private:
    friend class ClientHandshake;
    friend class HostHandshake;
    friend struct SessionTestAccess;  // tests reach the counter limits
    static std::expected<Session, error::Error> from(const noise::HandshakeState& state, bool initiator,
                                                     std::uint32_t id);
    Session() = default;

    __extension__ using Window = unsigned __int128;

    primitives::Aead send_;
    primitives::Aead receive_;
    std::uint32_t session_id_ = 0;
    std::uint64_t send_counter_ = 0;
    Window window_ = 0;  // bit d: counter (highest - d) was accepted
    std::uint64_t highest_ = 0;
    bool have_highest_ = false;
    primitives::Key remote_static_{};
};

// The member's side between message 1 and message 2.
class ClientHandshake {
public:
    static std::expected<ClientHandshake, error::Error> start(const Identity& identity,
                                                              const secret::Psk& psk, std::uint32_t room_id,
                                                              std::uint32_t handshake_id);

    // Message 1, kept for resending.
    const std::vector<std::uint8_t>& packet() const { return packet_; }
    std::uint32_t id() const { return id_; }

    // Reads message 2, checks the host's key against the invite's fingerprint
    // when one is given, and answers with message 3 carrying the join request.
    std::expected<std::pair<Session, std::vector<std::uint8_t>>, error::Error> on_hs2(
        std::span<const std::uint8_t> packet, const wire::JoinRequest& request,
        const std::optional<secret::Fingerprint>& fingerprint) &&;

private:
    ClientHandshake(noise::HandshakeState state, std::uint32_t id, std::vector<std::uint8_t> packet)
        : state_(std::move(state)), id_(id), packet_(std::move(packet)) {}
    noise::HandshakeState state_;
    std::uint32_t id_;
    std::vector<std::uint8_t> packet_;
};

// The host's side between message 2 and message 3.
class HostHandshake {
public:
    static std::expected<HostHandshake, error::Error> accept(const Identity& identity, const secret::Psk& psk,
                                                             std::uint32_t room_id,
                                                             std::span<const std::uint8_t> packet);

    // Message 2, kept for resending.
    const std::vector<std::uint8_t>& packet() const { return packet_; }
    std::uint32_t id() const { return id_; }

    // Reads message 3 (a wrong room code shows here) and its join request.
    std::expected<std::pair<Session, wire::JoinRequest>, error::Error> finish(
        std::span<const std::uint8_t> packet) &&;

private:
    HostHandshake(noise::HandshakeState state, std::uint32_t id, std::vector<std::uint8_t> packet)
        : state_(std::move(state)), id_(id), packet_(std::move(packet)) {}
    noise::HandshakeState state_;
    std::uint32_t id_;
    std::vector<std::uint8_t> packet_;
};

}  // namespace room::crypto
