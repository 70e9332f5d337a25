/*
 * Runs a three-message Noise handshake and the encrypted transport that follows it.
 * ClientHandshake::start writes message 1, HostHandshake::accept answers with message 2, on_hs2
 * checks the host and returns message 3 with the client's session, and finish gives the host its
 * session and the join request. Both sides mix in the pre-shared key and a prologue bound to the
 * room, so a difference in either makes the handshake fail. Sessions then seal packets under a
 * rising counter and open them through a replay window.
 */
#include "room/crypto.hpp"

#include <algorithm>
#include <cstring>

namespace room::crypto {
namespace {

constexpr std::string_view kPrologueTag = "vlmx-room";  // 9 bytes, the same on every computer
// The prologue puts the version at index 9, directly after the tag, so a tag of another length
// would break that layout.
static_assert(kPrologueTag.size() == 9);

// Limits on the decrypted payloads of the three messages, tested after read_message and before a
// payload is used.
constexpr std::size_t kMaxPayload1 = 64;
constexpr std::size_t kMaxPayload2 = 256;
constexpr std::size_t kMaxPayload3 = 512;

// One error covers a wrong type, a wrong id, failed decryption and an oversized payload, so the
// caller can't tell them apart. Local failures use crypto_error instead.
error::Error failed() { return error::HandshakeFailed{}; }
error::Error crypto_error(std::string text) { return error::Crypto{std::move(text)}; }

// Big-endian, from bytes 1 to 4: 00 00 01 02 gives 258. Callers must check framed first, which
// guarantees those bytes exist.
std::uint32_t read_id(std::span<const std::uint8_t> packet) {
    return (std::uint32_t{packet[1]} << 24) | (std::uint32_t{packet[2]} << 16) |
           (std::uint32_t{packet[3]} << 8) | packet[4];
}

bool framed(std::span<const std::uint8_t> packet, std::uint8_t type) {
    return packet.size() >= 5 && packet[0] == type;
}

std::expected<noise::HandshakeState, error::Error> configure(bool initiator, const Identity& identity,
                                                             const secret::Psk& psk, std::uint32_t room_id) {
    const auto pro = prologue(room_id);
    const auto config = builder(psk, pro, identity.private_key);
    if (!config) return std::unexpected(config.error());
    auto state = noise::HandshakeState::create(initiator, *config);
    if (!state) return std::unexpected(crypto_error("the static key is not usable"));
    return std::move(*state);
}

}  // namespace

std::expected<Identity, error::Error> Identity::generate() {
    const auto pair = primitives::x25519_generate();
    if (!pair) return std::unexpected(crypto_error("could not generate a key pair"));
    Identity id;
    id.private_key = pair->private_key;
    id.public_key = pair->public_key;
    return id;
}

// Both computers must build identical bytes: the tag, the protocol version at 9 and the room id in
// big-endian order from 10. Room id 0x01020304 is written as 01 02 03 04 whatever the machine's
// byte order.
std::array<std::uint8_t, kPrologueSize> prologue(std::uint32_t room_id) {
    std::array<std::uint8_t, kPrologueSize> out{};
    std::memcpy(out.data(), kPrologueTag.data(), kPrologueTag.size());
    out[9] = wire::kProtocolVersion;
    for (int i = 0; i < 4; ++i) out[10 + i] = static_cast<std::uint8_t>(room_id >> (24 - 8 * i));
    return out;
}

std::expected<noise::Config, error::Error> builder(const secret::Psk& psk,
                                                   std::span<const std::uint8_t> prologue,
                                                   const primitives::Key& static_private) {
    noise::Config config;
    config.psk = psk;
    config.prologue.assign(prologue.begin(), prologue.end());
    config.static_private = static_private;
    return config;
}

// The header takes five bytes, one for the type and four for the id, so a 48-byte message makes a
// 53-byte packet. Its readers skip the header with subspan(5).
std::vector<std::uint8_t> hs_packet(std::uint8_t type, std::uint32_t id,
                                    std::span<const std::uint8_t> message) {
    std::vector<std::uint8_t> out(5 + message.size());
    out[0] = type;
    for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<std::uint8_t>(id >> (24 - 8 * i));
    std::copy(message.begin(), message.end(), out.begin() + 5);
    return out;
}

std::expected<Session, error::Error> Session::from(const noise::HandshakeState& state, bool initiator,
                                                   std::uint32_t id) {
    const auto remote = state.remote_static();
    if (!state.finished() || !remote) return std::unexpected(crypto_error("the handshake is not complete"));
    const noise::SplitKeys keys = state.split();
    Session s;
    // One side's sending key is the other side's receiving key, so the roles swap the pair. With
    // both sides on the same assignment, neither could decrypt the other.
    const bool ok =
        initiator
            ? s.send_.set_key(keys.initiator_to_responder) && s.receive_.set_key(keys.responder_to_initiator)
            : s.send_.set_key(keys.responder_to_initiator) && s.receive_.set_key(keys.initiator_to_responder);
    if (!ok) return std::unexpected(crypto_error("could not switch to transport mode"));
    s.session_id_ = id;
    s.remote_static_ = *remote;
    return s;
}

// Writes the type, the session id in bytes 1 to 4, the counter in bytes 5 to 12 and the ciphertext
// from byte 13. Returns the number of bytes written.
std::expected<std::size_t, error::Error> Session::seal(std::span<const std::uint8_t> plaintext,
                                                       std::span<std::uint8_t> out) {
    if (out.size() < plaintext.size() + kTransportOverhead) {
        return std::unexpected(crypto_error("output buffer too small"));
    }
    // The last counter is never used, and the counter never wraps back to a used nonce.
    if (send_counter_ == UINT64_MAX)
        return std::unexpected(crypto_error("the session's counter is exhausted"));
    // The counter moves on before the remaining checks, so a call that fails afterwards skips a
    // number rather than risking a repeated nonce. The receiver accepts such gaps.
    const std::uint64_t n = send_counter_++;
    if (plaintext.size() > kMaxPlaintext) return std::unexpected(crypto_error("message too long"));
    out[0] = kTransport;
    for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<std::uint8_t>(session_id_ >> (24 - 8 * i));
    for (int i = 0; i < 8; ++i) out[5 + i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
    if (!send_.seal(n, {}, plaintext, out.data() + 13))
        return std::unexpected(crypto_error("encryption failed"));
    return plaintext.size() + kTransportOverhead;
}

// Decrypts one packet, in whatever order packets arrive within the window, and returns the
// plaintext length. The window changes only after decryption succeeds, so a damaged or forged
// packet can't push out genuine ones.
std::optional<std::size_t> Session::open(std::span<const std::uint8_t> packet, std::span<std::uint8_t> out) {
    if (packet.size() < kTransportOverhead || packet[0] != kTransport) return std::nullopt;
    std::uint64_t n = 0;
    for (int i = 0; i < 8; ++i) n = (n << 8) | packet[5 + i];
    // Mirrors seal, which never sends this counter value.
    if (n == UINT64_MAX) return std::nullopt;
    // Bit d of the window stands for counter highest_ - d. With 100 as the highest, packet 97
    // tests bit 3; a set bit means a repeat, and packets more than 127 behind are too old to
    // judge.
    if (have_highest_ && n <= highest_) {
        const std::uint64_t d = highest_ - n;
        if (d > 127 || ((window_ >> d) & 1) != 0) return std::nullopt;
    }
    const auto ciphertext = packet.subspan(13);
    const std::size_t length = packet.size() - kTransportOverhead;
    if (ciphertext.size() >= 65536 || out.size() < length) return std::nullopt;
    if (!receive_.open(n, {}, ciphertext, out.data())) return std::nullopt;
    if (!have_highest_) {
        highest_ = n, window_ = 1, have_highest_ = true;
    } else if (n > highest_) {
        const std::uint64_t shift = n - highest_;
        // Going from 100 to 103 shifts by 3, so bit 3 now stands for 100 and bit 0 for 103. Jumps
        // beyond 127 leave nothing to keep and would exceed the valid shift range.
        window_ = shift > 127 ? 1 : (window_ << shift) | 1;
        highest_ = n;
    } else {
        window_ |= Window{1} << (highest_ - n);
    }
    return length;
}

std::expected<ClientHandshake, error::Error> ClientHandshake::start(const Identity& identity,
                                                                    const secret::Psk& psk,
                                                                    std::uint32_t room_id,
                                                                    std::uint32_t handshake_id) {
    auto state = configure(true, identity, psk, room_id);
    if (!state) return std::unexpected(state.error());
    const auto message = state->write_message({});
    if (!message) return std::unexpected(crypto_error("could not write handshake message 1"));
    auto packet = hs_packet(kHandshake1, handshake_id, *message);
    return ClientHandshake(std::move(*state), handshake_id, std::move(packet));
}

std::expected<std::pair<Session, std::vector<std::uint8_t>>, error::Error> ClientHandshake::on_hs2(
    std::span<const std::uint8_t> packet, const wire::JoinRequest& request,
    const std::optional<secret::Fingerprint>& fingerprint) && {
    // Moving the state out first means that even a failed call uses the handshake up; another
    // attempt needs a new start.
    noise::HandshakeState state = std::move(state_);
    if (!framed(packet, kHandshake2) || read_id(packet) != id_) return std::unexpected(failed());
    const auto payload = state.read_message(packet.subspan(5));
    if (!payload || payload->size() > kMaxPayload2) return std::unexpected(failed());
    const auto host_key = state.remote_static();
    if (!host_key) return std::unexpected(failed());
    // Compared before message 3 is written, so the join request is never encrypted for a host
    // whose key differs from the expected one.
    if (fingerprint && secret::fingerprint_of(*host_key) != *fingerprint) {
        return std::unexpected(error::IdentityMismatch{});
    }
    const auto message = state.write_message(request.encode());
    if (!message) return std::unexpected(crypto_error("could not write handshake message 3"));
    auto session = Session::from(state, true, id_);
    if (!session) return std::unexpected(session.error());
    return std::pair{std::move(*session), hs_packet(kHandshake3, id_, *message)};
}

std::expected<HostHandshake, error::Error> HostHandshake::accept(const Identity& identity,
                                                                 const secret::Psk& psk,
                                                                 std::uint32_t room_id,
                                                                 std::span<const std::uint8_t> packet) {
    if (!framed(packet, kHandshake1)) return std::unexpected(failed());
    auto state = configure(false, identity, psk, room_id);
    if (!state) return std::unexpected(state.error());
    // Only the size of this payload matters here; its content is not used.
    const auto payload = state->read_message(packet.subspan(5));
    if (!payload || payload->size() > kMaxPayload1) return std::unexpected(failed());
    const auto message = state->write_message({});
    if (!message) return std::unexpected(crypto_error("could not write handshake message 2"));
    // The host adopts the client's id, so the reply and both sessions carry the same number.
    const std::uint32_t id = read_id(packet);
    auto reply = hs_packet(kHandshake2, id, *message);
    return HostHandshake(std::move(*state), id, std::move(reply));
}

std::expected<std::pair<Session, wire::JoinRequest>, error::Error> HostHandshake::finish(
    std::span<const std::uint8_t> packet) && {
    noise::HandshakeState state = std::move(state_);
    if (!framed(packet, kHandshake3) || read_id(packet) != id_) return std::unexpected(failed());
    const auto payload = state.read_message(packet.subspan(5));
    if (!payload || payload->size() > kMaxPayload3) return std::unexpected(failed());
    // A payload that decrypts but isn't a valid join request ends as a failed handshake, before
    // any session is made.
    auto request = wire::JoinRequest::decode(*payload);
    if (!request) return std::unexpected(failed());
    auto session = Session::from(state, false, id_);
    if (!session) return std::unexpected(session.error());
    return std::pair{std::move(*session), std::move(*request)};
}

}  // namespace room::crypto
