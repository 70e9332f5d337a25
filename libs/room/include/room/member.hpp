// The room audio state of a member computer (node 1..7): the host's playback
// stream in a jitter buffer (the echo reference of the member's voice
// pipeline), the host's room state, clock probes, and each hop the member's
// microphone towards the host, gated by the host's floor decision in speaker
// tiles. Only the processing thread calls it, once per 10 ms hop; everything
// is allocated at construction.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "echo_cancellation/canceller.hpp"
#include "room/chain.hpp"
#include "room/clock.hpp"
#include "room/config.hpp"
#include "room/error.hpp"
#include "room/features.hpp"
#include "room/function_ref.hpp"
#include "room/jitter.hpp"
#include "room/wire.hpp"

namespace room::member {

// The processing thread's send closure towards the host.
using Send = FunctionRef<void(const wire::Message&)>;

struct MemberStats {
    jitter::JitterBuffer::Stats stats;  // of the playback buffer
    float jitter_ms = 0.0f, target_ms = 0.0f, depth_ms = 0.0f;
    float drift_ppm = 0.0f, skew_ppm = 0.0f;
    std::uint64_t hops = 0, frames_sent = 0, metas_sent = 0;
    float echo_erle_db = 0.0f, echo_delay_ms = 0.0f;
    float round_trip_ms = 0.0f, clock_offset_ms = 0.0f, clock_skew_ppm = 0.0f;
    bool echo_converged = false;
    bool floor_stale = false;
};

class MemberCore {
public:
    // Validates the configuration, builds the external mic chain, then the core.
    static std::expected<MemberCore, error::Error> new_external(const config::RoomConfig& config,
                                                                std::uint8_t node_id, std::uint8_t mode);
    // Fails only with the playback buffer's Resampler error.
    static std::expected<MemberCore, error::Error> build(const config::RoomConfig& config,
                                                         std::uint8_t node_id, std::uint8_t mode,
                                                         chain::MicChain chain);

    // One message from the host.
    void on_message(const wire::Message& message, std::uint64_t time_us);
    // The host's Welcome: the node id, and its mode when that differs.
    void apply_welcome(std::uint8_t node_id, std::uint8_t mode);
    // The member's outgoing messages of this hop; `output` is the member's
    // own output towards the call (silent in single audio).
    void emit(const features::Features& features, std::uint64_t now_us, std::span<float> output, Send send);
    MemberStats stats() const;

    // What the processing thread works with.
    jitter::JitterBuffer& playback_buffer() { return playback_; }
    const jitter::JitterBuffer& playback_buffer() const { return playback_; }
    chain::MicChain& mic_chain() { return chain_; }
    std::span<float> own_microphone() { return own_mic_; }
    const features::Features& own_features() const { return own_features_; }
    // Bit 0 of the status flags: the computer's built-in microphone is busy.
    void set_builtin_mic_busy(bool busy);
    // The pipeline canceller's statistics, and whether its echo stage is on.
    void set_echo(const echo_cancellation::canceller::EchoStats& stats, bool on);

    std::uint8_t mode() const { return mode_; }
    std::uint8_t node_id() const { return node_id_; }
    std::uint16_t node_mask() const { return node_mask_; }
    std::uint16_t connected_mask() const { return connected_mask_; }
    std::uint8_t floor_state() const { return floor_state_; }
    bool host_state_known() const { return host_known_; }
    bool gate_open() const { return gate_open_; }
    bool floor_stale() const { return floor_stale_; }
    std::uint8_t loss_percent() const { return loss_percent_; }
    const clock::ClockSync& clock_sync() const { return clock_; }

private:
    MemberCore(const config::RoomConfig& config, std::uint8_t node_id, std::uint8_t mode,
               chain::MicChain chain, jitter::JitterBuffer playback);
    void take_host_state(std::uint8_t state, std::uint16_t mask, wire::RoomMode mode, std::uint64_t time_us);
    void switch_mode(std::uint8_t mode);
    void send_probe(std::uint64_t now_us, Send send);

    bool host_known_ = false;
    std::uint64_t last_host_state_us_ = 0;
    std::uint16_t node_mask_ = 0, connected_mask_ = 0;
    std::uint8_t host_mode_;
    std::uint8_t floor_state_ = 0;
    clock::ClockSync clock_;
    chain::MicChain chain_;
    jitter::JitterBuffer playback_;
    std::vector<float> own_mic_, conversion_;
    floor::Gate gate_;
    features::Features own_features_{-100.0f, -100.0f, 0.0f, false, false};
    echo_cancellation::canceller::EchoStats echo_stats_;
    bool echo_on_ = false;
    config::RoomConfig config_;
    std::size_t frame_;
    std::uint64_t hops_ = 0, frames_sent_ = 0, metas_sent_ = 0;
    std::uint64_t previous_total_ = 0, previous_losses_ = 0;
    std::uint32_t timestamp_ = 0;
    std::uint16_t sequence_ = 0, probe_sequence_ = 0;
    std::uint8_t mode_;
    bool floor_stale_ = false, gate_open_ = false;
    std::uint8_t node_id_;
    std::uint8_t status_flags_ = 0;
    std::uint8_t loss_percent_ = 0;
    wire::Message outgoing_;  // reused, so a hop builds no message on the stack
};

}  // namespace room::member
