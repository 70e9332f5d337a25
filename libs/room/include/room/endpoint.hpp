// The two ends of a room's network protocol as the network thread holds
// them: the host's endpoint (handshakes, admitted peers, failing addresses)
// and the member's endpoint (one host, one handshake or session at a time).
// Owned by the room network thread; nothing here is shared.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "room/crypto.hpp"
#include "room/link.hpp"
#include "room/secret.hpp"
#include "room/wire.hpp"

namespace room::endpoint {

using secret::SocketAddress;

inline constexpr std::size_t kDatagramSize = 1264;
inline constexpr std::size_t kMinDatagram = 5;
inline constexpr std::uint8_t kProbeRequest = 0xA0;
inline constexpr std::uint8_t kProbeReply = 0xA4;
inline constexpr std::size_t kProbeRequestSize = 48;
inline constexpr std::size_t kMaxPending = 16;
// Pending handshakes one source address (IP) may hold at a time.
inline constexpr std::size_t kMaxPendingPerAddress = 2;
// First messages remembered (by ephemeral key) to drop a replay of one.
inline constexpr std::size_t kSeenHellos = 64;
// Pending handshakes kept for addresses a member was admitted from before:
// hellos from any other address can hold the rest, never these.
inline constexpr std::size_t kKeptForReturning = 4;
// Addresses remembered as a member's, the most recent ones.
inline constexpr std::size_t kRememberedMembers = 32;
inline constexpr std::uint64_t kPendingLifetimeUs = 10'000'000;
inline constexpr std::uint64_t kSilenceTimeoutUs = 1'500'000;
inline constexpr std::uint64_t kFailureWindowUs = 60'000'000;
inline constexpr std::uint64_t kBlockUs = 60'000'000;
inline constexpr std::uint32_t kFailuresToBlock = 5;
inline constexpr std::size_t kNodes = 8;

// A display name of at most 32 bytes, kept inline so that events can travel
// through the lock-free rings.
struct ShortName {
    std::array<char, wire::kMaxNameBytes> bytes{};
    std::uint8_t size = 0;

    static ShortName from(std::string_view text);  // cut at a UTF-8 boundary
    std::string_view view() const { return {bytes.data(), size}; }
};

namespace host_event {
struct Joined {
    std::uint8_t node = 0;
    SocketAddress address;
    ShortName name;
};
enum class LeftReason : std::uint8_t { Leave = 0, TimedOut = 1 };
struct Left {
    std::uint8_t node = 0;
    LeftReason reason = LeftReason::Leave;
};
struct Message {
    std::uint8_t node = 0;
    std::uint64_t received_us = 0;
    wire::Message message;
};
struct JoinFailed {
    SocketAddress source;
};
struct RoomFull {
    SocketAddress source;
};
}  // namespace host_event

using HostEvent = std::variant<host_event::Joined, host_event::Left, host_event::Message,
                               host_event::JoinFailed, host_event::RoomFull>;

// Where the host endpoint puts the events of a step as they happen.
class HostEventSink {
public:
    virtual void event(const HostEvent& event) = 0;

protected:
    ~HostEventSink() = default;
};

struct Peer {
    SocketAddress address;
    crypto::Session session;
    std::uint64_t last_packet_us = 0;
    std::string name;
    std::vector<std::uint8_t> welcome_plaintext;  // answers a repeated message 3
};

struct Pending {
    crypto::HostHandshake handshake;
    SocketAddress source;
    std::uint64_t created_us = 0;
    std::array<std::uint8_t, 32> ephemeral{};  // the member's, from its first message
    bool returning = false;                    // from an address a member was admitted from
};

// A first message that was answered: its ephemeral key, whence and when.
struct SeenHello {
    std::array<std::uint8_t, 32> ephemeral{};
    SocketAddress source;
    std::uint64_t at_us = 0;
    bool used = false;
};

struct FailingAddress {
    link::IpKey ip;
    std::uint64_t window_start_us = 0;
    std::uint32_t failures = 0;
    std::uint64_t blocked_until_us = 0;
};

struct PeerInfo {
    std::uint8_t node = 0;
    std::string name;
    SocketAddress address;
    std::uint64_t last_packet_us = 0;
};

// What a host tells about its room: in probe replies and in every Welcome.
struct HostRoom {
    std::uint32_t room_id = 0;
    std::uint32_t sample_rate = 16000;
    std::uint16_t reference_lead_ms = 0;
    std::string room_name;
    std::uint8_t mode = 1;
};

class HostEndpoint {
public:
    HostEndpoint(std::unique_ptr<link::Link> link, crypto::Identity identity, const secret::Psk& psk,
                 HostRoom room);

    // Encodes, seals and sends one message to an admitted peer; silently
    // nothing for an empty or unknown slot or a message that does not encode.
    void send(std::uint8_t node, const wire::Message& message);
    void record_failure(const SocketAddress& source, std::uint64_t now_us);

    void set_mode(std::uint8_t mode) { room_.mode = mode; }
    // Tells the member it was removed, then frees its slot.
    void remove_member(std::uint8_t node);

    // Handles every waiting datagram.
    void receive_all(std::uint64_t now_us, HostEventSink& sink);
    // Forgets stale handshakes and lets silent peers go.
    void expire(std::uint64_t now_us, HostEventSink& sink);
    // Sends a message to every admitted peer, in node order.
    void broadcast(const wire::Message& message);

    std::vector<PeerInfo> peers() const;
    std::size_t occupied() const;
    std::size_t pending_handshakes() const { return pending_.size(); }
    const link::Link& link() const { return *link_; }
    std::uint64_t failed_handshakes() const { return failed_handshakes_; }
    std::size_t failing_addresses() const { return failing_.size(); }
    const HostRoom& room() const { return room_; }

private:
    bool blocked(const SocketAddress& source, std::uint64_t now_us) const;
    void on_probe(std::span<const std::uint8_t> packet, const SocketAddress& source, std::uint64_t now_us);
    void on_hello(std::span<const std::uint8_t> packet, const SocketAddress& source, std::uint64_t now_us,
                  HostEventSink& sink);
    void on_finish(std::span<const std::uint8_t> packet, const SocketAddress& source, std::uint64_t now_us,
                   HostEventSink& sink);
    void on_transport(std::span<const std::uint8_t> packet, const SocketAddress& source, std::uint64_t now_us,
                      HostEventSink& sink);
    void seal_and_send(Peer& peer, std::span<const std::uint8_t> plaintext);
    bool replayed(std::span<const std::uint8_t> packet, const SocketAddress& source,
                  std::uint64_t now_us) const;
    void remember(std::span<const std::uint8_t> packet, const SocketAddress& source, std::uint64_t now_us);
    bool returning(const SocketAddress& source) const;
    void remember_member(const SocketAddress& source);
    // Frees a slot for a new handshake from `source` when the address, its
    // share of the table or the table is full.
    void make_room(const SocketAddress& source, bool from_returning);

    std::unique_ptr<link::Link> link_;
    crypto::Identity identity_;
    secret::Psk psk_;
    HostRoom room_;
    std::array<std::optional<Peer>, kNodes> peers_;
    std::vector<Pending> pending_;
    std::array<SeenHello, kSeenHellos> seen_{};
    std::size_t next_seen_ = 0;
    std::array<link::IpKey, kRememberedMembers> members_seen_{};
    std::size_t members_seen_count_ = 0;
    std::vector<FailingAddress> failing_;
    std::uint64_t failed_handshakes_ = 0;
    std::uint64_t silence_timeout_us_ = kSilenceTimeoutUs;
    std::array<std::uint8_t, kDatagramSize> seal_buffer_{};
    std::array<std::uint8_t, kDatagramSize> receive_buffer_{};
    std::array<std::uint8_t, kDatagramSize> plain_buffer_{};
    std::array<std::uint8_t, wire::kMaxMessageSize> encode_buffer_{};
};

// The member's handshake and session state.
namespace mstate {
struct Idle {};
struct Handshaking {
    crypto::ClientHandshake handshake;
    std::uint64_t last_send_us = 0;
};
struct AwaitWelcome {
    crypto::Session session;
    std::vector<std::uint8_t> packet;  // message 3, kept for resending
    std::uint64_t last_send_us = 0;
};
struct Joined {
    crypto::Session session;
    std::uint64_t last_packet_us = 0;
};
struct Stopped {};
}  // namespace mstate
using MState =
    std::variant<mstate::Idle, mstate::Handshaking, mstate::AwaitWelcome, mstate::Joined, mstate::Stopped>;

// Plain state record: the member service runs the protocol over it.
class MemberEndpoint {
public:
    static std::expected<MemberEndpoint, error::Error> create(std::unique_ptr<link::Link> link,
                                                              const secret::Psk& psk, std::uint32_t room_id,
                                                              const SocketAddress& host,
                                                              std::optional<secret::Fingerprint> fingerprint,
                                                              std::string display_name);

    // Only while joined: encodes, seals and sends one message to the host.
    void send(const wire::Message& message);
    // Every attempt after a lost host starts with a fresh random id.
    void new_handshake_id();

    std::unique_ptr<link::Link> link;
    crypto::Identity identity;
    secret::Psk psk{};
    std::uint32_t room_id = 0;
    std::uint32_t handshake_id = 0;
    SocketAddress host;
    std::optional<secret::Fingerprint> fingerprint;
    std::string display_name;
    MState state = mstate::Idle{};
    bool host_silent = false;
    std::optional<std::uint64_t> attempt_start_us;
    std::uint64_t silence_timeout_us = kSilenceTimeoutUs;
    std::array<std::uint8_t, kDatagramSize> seal_buffer{};
    std::array<std::uint8_t, kDatagramSize> receive_buffer{};
    std::array<std::uint8_t, kDatagramSize> plain_buffer{};
    std::array<std::uint8_t, wire::kMaxMessageSize> encode_buffer{};

private:
    MemberEndpoint() = default;
};

}  // namespace room::endpoint
