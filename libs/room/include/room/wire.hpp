// The byte layout of what room members and the room host say to each other
// inside their encrypted session, plus the join request and the welcome that
// ride in the handshake and the session start. Pure: values to bytes and
// bytes to values, every length and value checked on reading.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "room/error.hpp"

namespace room::wire {

inline constexpr std::size_t kMaxSamples = 480;
inline constexpr std::size_t kMaxMessageSize = 974;  // the largest MicFrame
inline constexpr std::size_t kMaxNameBytes = 32;
inline constexpr std::uint8_t kProtocolVersion = 1;
inline constexpr std::uint8_t kWelcomeMarker = 0x10;

enum class RoomMode : std::uint8_t { SingleAudio = 1, SpeakerTiles = 2 };

// Member flags bits (the rest travel unchanged).
inline constexpr std::uint8_t kFlagVoice = 1 << 0;
inline constexpr std::uint8_t kFlagOwnGate = 1 << 1;
inline constexpr std::uint8_t kFlagGateOpen = 1 << 2;
inline constexpr std::uint8_t kFlagEcho = 1 << 3;

// Three readings of a member's microphone; 0.5 dB steps over -100..+27.5 dB.
struct LevelMeta {
    float level_db = -100.0f;
    float noise_floor_db = -100.0f;
    float brightness = 0.0f;  // 0..1
};

// One 10 ms frame of 16-bit samples at the room rate.
struct Pcm {
    std::array<std::int16_t, kMaxSamples> samples{};
    std::uint16_t count = 0;

    std::span<const std::int16_t> view() const { return {samples.data(), count}; }
};

// The flags byte as decoded; voice and echo win over bits 0 and 3 on encoding.
struct MemberFlags {
    std::uint8_t bits = 0;
    bool voice = false;
    bool echo = false;
};

struct MicFrame {
    std::uint8_t node = 0;
    MemberFlags flags;
    std::uint16_t sequence = 0;
    std::uint32_t timestamp = 0;
    LevelMeta meta;
    Pcm pcm;
};

struct PlaybackFrame {
    std::uint16_t sequence = 0;
    std::uint32_t timestamp = 0;
    std::uint8_t floor = 0;
    RoomMode mode = RoomMode::SingleAudio;
    std::uint16_t node_mask = 0;
    Pcm pcm;
};

struct MicMeta {
    std::uint8_t node = 0;
    MemberFlags flags;
    std::uint16_t sequence = 0;
    std::uint32_t timestamp = 0;
    LevelMeta meta;
};

struct RoomState {
    std::uint8_t floor = 0;
    RoomMode mode = RoomMode::SingleAudio;
    std::uint16_t node_mask = 0;
    std::uint16_t second_mask = 1;  // bit 0, the host, is always set
};

struct ClockProbe {
    std::uint8_t node = 0;
    bool reply = false;
    std::uint16_t sequence = 0;
    std::uint64_t member_send_us = 0;
    std::uint64_t host_receive_us = 0;
    std::uint64_t host_send_us = 0;
    std::uint8_t status_flags = 0;
    std::uint8_t loss_percent = 0;
    std::uint8_t jitter_ms = 0;
    std::int16_t skew_tenth_ppm = 0;
};

enum class ControlCode : std::uint8_t { Leave = 1, Removed = 2, MemberFlag = 3 };

struct ControlMessage {
    ControlCode code = ControlCode::Leave;
    bool flag = false;  // MemberFlag's argument; Leave and Removed carry none
};

// The kind byte is the alternative's index + 1.
using Message = std::variant<MicFrame, PlaybackFrame, MicMeta, RoomState, ClockProbe, ControlMessage>;

std::expected<std::size_t, error::Error> encode(const Message& message, std::span<std::uint8_t> out);
std::expected<Message, error::Error> decode(std::span<const std::uint8_t> bytes);

// A name cut to at most 32 bytes at a UTF-8 character boundary.
std::string_view cut_name(std::string_view name);

// Reads big-endian fields from a byte slice; a short slice gives "truncated".
class R {
public:
    explicit R(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::expected<std::uint8_t, error::Error> u8();
    std::expected<std::uint16_t, error::Error> u16();
    std::expected<std::uint32_t, error::Error> u32();
    std::expected<std::uint64_t, error::Error> u64();
    // Reads the level block; also sets the flags' voice and echo from its bits.
    std::expected<LevelMeta, error::Error> level_meta(MemberFlags& flags);
    std::expected<void, error::Error> pcm(Pcm& out);
    std::size_t remaining() const { return bytes_.size() - pos_; }

private:
    std::expected<std::span<const std::uint8_t>, error::Error> take(std::size_t n);
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

// Writes big-endian fields into a buffer; a short buffer gives
// "output buffer too small".
class W {
public:
    explicit W(std::span<std::uint8_t> out) : out_(out) {}

    std::expected<void, error::Error> u8(std::uint8_t v);
    std::expected<void, error::Error> u16(std::uint16_t v);
    std::expected<void, error::Error> u32(std::uint32_t v);
    std::expected<void, error::Error> u64(std::uint64_t v);
    std::expected<void, error::Error> level_meta(const LevelMeta& meta);
    std::expected<void, error::Error> pcm(const Pcm& pcm);
    std::expected<void, error::Error> bytes(std::span<const std::uint8_t> data);
    std::size_t written() const { return pos_; }

private:
    std::span<std::uint8_t> out_;
    std::size_t pos_ = 0;
};

// A u8 length (at most 32), then that many bytes of UTF-8.
std::expected<std::string, error::Error> take_str(R& reader);

// What a member tells the host about itself, inside handshake message 3.
struct JoinRequest {
    std::uint8_t version = kProtocolVersion;
    std::string name;

    std::vector<std::uint8_t> encode() const;
    static std::expected<JoinRequest, error::Error> decode(std::span<const std::uint8_t> bytes);
};

// What the host tells a newly admitted member (without the marker byte).
struct Welcome {
    std::uint8_t version = kProtocolVersion;
    std::uint8_t node_id = 0;
    RoomMode mode = RoomMode::SingleAudio;
    std::uint32_t sample_rate = 48000;
    std::uint32_t room_id = 0;
    std::uint16_t reference_lead_ms = 0;
    std::string room_name;

    std::vector<std::uint8_t> encode() const;
    static std::expected<Welcome, error::Error> decode(std::span<const std::uint8_t> bytes);
};

}  // namespace room::wire
