// The room audio state of the host computer (node 0): a slot with a jitter
// buffer per member, the room playback with its distribution to the members,
// and the room's output towards the call (the automix in single audio, the
// host's own gated microphone in speaker tiles), plus the room state the
// members follow. Only the processing thread calls it, once per 10 ms hop;
// everything is allocated in build().
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "room/automixer.hpp"
#include "room/chain.hpp"
#include "room/config.hpp"
#include "room/error.hpp"
#include "room/features.hpp"
#include "room/floor.hpp"
#include "room/function_ref.hpp"
#include "room/jitter.hpp"
#include "room/refdist.hpp"
#include "room/remover.hpp"
#include "room/wire.hpp"

namespace room::host {

inline constexpr std::size_t kNodes = 8;
inline constexpr std::uint8_t kSingleAudio = 1;
inline constexpr std::uint8_t kSpeakerTiles = 2;

// Where an outgoing message goes: every member, or one node.
struct Target {
    bool all_members = true;
    std::uint8_t node = 0;
};
// The processing thread's send closure; the host core always addresses all members.
using Send = FunctionRef<void(const Target&, const wire::Message&)>;

// The statistics a member reports with its clock probes.
struct MemberReport {
    std::uint8_t status_flags = 0;
    std::uint8_t loss_percent = 0;
    std::uint8_t jitter_ms = 0;
    std::uint8_t reserved = 0;
    std::int16_t skew_tenth_ppm = 0;
};

// One member node's state on the host.
struct Slot {
    jitter::JitterBuffer jitter;                                      // the member's microphone stream
    float level_db = -100.0f, floor_db = -100.0f, brightness = 0.0f;  // its last level meta
    bool voice = false, echo = false;
    std::uint64_t last_audio_hop = 0;  // hop of its last MicFrame or MicMeta
    std::uint64_t last_heard_us = 0;   // its last message of any kind
    MemberReport report;
    bool connected = false;
    bool rejoin_allowed = false;  // timed out: its next message reconnects it
    std::uint8_t last_pull = 0;   // this hop: 0 nothing, 1 audio, 2 audio with concealment
};

struct NodeTelemetry {
    jitter::JitterBuffer::Stats stats;
    float jitter_ms = 0.0f, target_ms = 0.0f, depth_ms = 0.0f, drift_ppm = 0.0f, skew_ppm = 0.0f;
    float level_db = 0.0f, floor_db = 0.0f;
    float automix_gain_db = 0.0f;
    float floor_lead_db = 0.0f;
    MemberReport report;
    bool connected = false, voice = false, in_mask = false;
};

struct HostTelemetry {
    std::uint64_t floor_openings = 0;
    std::array<NodeTelemetry, kNodes> nodes{};
    float chain_erle_db = 0.0f;
    float remover_erle_db = 0.0f;
    float remover_delay_estimate_ms = 0.0f;
    float remover_bulk_delay_ms = 0.0f;
    float remover_gain_db = 0.0f;
    bool remover_delay_known = false;
    std::uint8_t floor_state = 0;
    std::uint8_t mode = 0;
};

class HostCore {
public:
    // Does not validate the configuration (the room builder does). Fails with
    // a jitter buffer's Resampler error or the remover's Echo error.
    static std::expected<HostCore, error::Error> build(const config::RoomConfig& config, std::uint8_t mode,
                                                       chain::MicChain chain,
                                                       const remover::RemoverConfig& remover_config,
                                                       const floor::FloorConfig& floor_config);

    // One message of member `node` (the node of the sender's session).
    void on_message(std::uint8_t node, const wire::Message& message, std::uint64_t time_us);
    // The network thread admitted a member, or the member left or was removed.
    void member_joined(std::uint8_t node, std::uint64_t time_us);
    void member_left(std::uint8_t node);

    // Pulls the members, forms and distributes the room playback and writes
    // the host's speaker frame (the playback delayed by the reference lead).
    void process_playback(std::uint64_t now_us, std::span<const float> call_audio,
                          std::span<float> speaker_out, Send send);
    // Writes the room's output of this hop and sends the room state when due.
    // The own microphone and features of the hop must be in place.
    void output_stage(std::span<float> output, Send send);
    // A fresh canceller for the playback remover, when given, replaces its
    // own and comes back holding the old one (see PlaybackRemover::reset).
    void set_mode(std::uint8_t mode, echo_cancellation::canceller::EchoCanceller* fresh_canceller = nullptr);
    HostTelemetry telemetry() const;

    // What the processing thread works with between the two steps.
    chain::MicChain& mic_chain() { return chain_; }
    std::span<float> own_microphone() { return own_mic_; }
    void set_own_features(const features::Features& f) { own_features_ = f; }
    const features::Features& own_features() const { return own_features_; }
    std::span<const float> playback() const { return playback_; }
    refdist::ReferenceDistributor& distributor() { return distributor_; }

    std::uint8_t mode() const { return mode_; }
    const Slot& slot(std::size_t node) const { return slots_[node]; }
    std::uint16_t floor_mask() const { return floor_mask_; }
    std::uint16_t heard_mask() const { return heard_mask_; }
    std::uint8_t floor_state() const { return floor_state_; }
    std::uint64_t hops() const { return hop_; }
    const automixer::Automixer& automix() const { return automixer_; }

private:
    HostCore(const config::RoomConfig& config, std::uint8_t mode, chain::MicChain chain,
             std::vector<Slot> slots, remover::PlaybackRemover remover,
             const floor::FloorConfig& floor_config);
    std::uint16_t mode_mask() const { return mode_ == kSpeakerTiles ? floor_mask_ : heard_mask_; }
    std::uint16_t connected_mask() const;
    // The starting readings of a slot that (re)joins.
    void connect(Slot& slot, std::size_t node);
    void disconnect(Slot& slot, std::size_t node, bool rejoin_allowed);
    std::span<float> node_frame(std::size_t node) {
        return std::span(node_frames_).subspan(node * frame_, frame_);
    }

    remover::PlaybackRemover remover_;
    chain::MicChain chain_;
    std::vector<Slot> slots_;  // kNodes, by node id; slot 0 is never used
    floor::Gate gate_;
    refdist::ReferenceDistributor distributor_;
    std::vector<float> own_mic_, speaker_, playback_, member_mix_, node_frames_, conversion_;
    automixer::Automixer automixer_;
    floor::FloorController floor_;
    features::Features own_features_{-100.0f, -100.0f, 0.0f, false, false};
    config::RoomConfig config_;
    std::size_t frame_;
    std::uint64_t hop_ = 0;
    std::uint16_t floor_mask_ = 0;
    std::uint8_t floor_state_ = 0;
    std::uint16_t heard_mask_ = 0;
    std::uint8_t mode_;
    std::uint8_t state_repeats_ = 0;
    wire::Message outgoing_;  // reused, so a hop builds no message on the stack
};

}  // namespace room::host
