/*
 * Runs the host's side of the room audio, one hop of a hundredth of a second at a time. Member
 * messages fill a jitter buffer per slot; process_playback advances the hop count, pulls one frame
 * from each connected slot and prepares the speaker signal, and output_stage then turns the same
 * frames and the host's own microphone into the output. Both stages follow mode_: speaker tiles
 * uses the floor controller, gate and remover, the other mode uses the automixer. The floor mask
 * chosen in output_stage feeds back into the next process_playback, so the two need to be called
 * in that order every hop.
 */
#include "room/host.hpp"

#include <algorithm>
#include <cmath>

#include "room/pcm16.hpp"
#include "vlmx/overload.hpp"

namespace room::host {
namespace {

constexpr std::uint8_t kRepeats = 3;
// With a frame of sample_rate / 100 samples a hop lasts 10 ms, so 20 hops are 200 ms.
constexpr std::uint64_t kStatePeriodHops = 20;
// A member whose last readings are 20 hops (200 ms) old or more no longer takes part in the floor
// decision.
constexpr std::uint64_t kFreshHops = 20;

// The clamp keeps a gain of zero from becoming minus infinity; the lowest result is -120 dB.
float gain_db(float gain) { return 20.0f * std::log10(std::max(gain, 1e-6f)); }

}  // namespace

// Does the steps that can fail before the constructor runs, so a HostCore exists only with all its
// buffers and its remover in place. Slot 0 gets a jitter buffer too, although the host's own audio
// does not pass through it, because slots are indexed directly by node number.
std::expected<HostCore, error::Error> HostCore::build(const config::RoomConfig& config, std::uint8_t mode,
                                                      chain::MicChain chain,
                                                      const remover::RemoverConfig& remover_config,
                                                      const floor::FloorConfig& floor_config) {
    std::vector<Slot> slots;
    slots.reserve(kNodes);
    for (std::size_t i = 0; i < kNodes; ++i) {
        auto jb = jitter::JitterBuffer::create(config.sample_rate, config.adaptive_jitter, clock::PiConfig{},
                                               config.jitter_target_ms, config.jitter_max_ms);
        if (!jb) return std::unexpected(jb.error());
        slots.emplace_back(std::move(*jb));
    }
    auto remover = remover::PlaybackRemover::create(config, remover_config);
    if (!remover) return std::unexpected(remover.error());
    return HostCore(config, mode, std::move(chain), std::move(slots), std::move(*remover), floor_config);
}

// Every working buffer gets its full size here. At 48000 Hz a frame is 480 samples, and
// node_frames_ holds kNodes such frames in one block.
HostCore::HostCore(const config::RoomConfig& config, std::uint8_t mode, chain::MicChain chain,
                   std::vector<Slot> slots, remover::PlaybackRemover remover,
                   const floor::FloorConfig& floor_config)
    : remover_(std::move(remover)),
      chain_(std::move(chain)),
      slots_(std::move(slots)),
      gate_(config.sample_rate, config.gate_lookahead_ms),
      distributor_(config.sample_rate, config.sample_rate / 100, config.reference_lead_ms),
      own_mic_(config.sample_rate / 100, 0.0f),
      speaker_(config.sample_rate / 100, 0.0f),
      playback_(config.sample_rate / 100, 0.0f),
      member_mix_(config.sample_rate / 100, 0.0f),
      node_frames_(kNodes * (config.sample_rate / 100), 0.0f),
      conversion_(config.sample_rate / 100, 0.0f),
      automixer_(automixer::AutomixSettings{.frame = config.sample_rate / 100}),
      floor_(floor_config),
      config_(config),
      frame_(config.sample_rate / 100),
      mode_(mode) {}

// Bit n stands for node n, and bit 0, the host, is set from the start. With members 1 and 3
// connected the mask is 1 + 2 + 8 = 11.
std::uint16_t HostCore::connected_mask() const {
    std::uint16_t mask = 1;
    for (std::size_t i = 1; i < kNodes; ++i) {
        if (slots_[i].connected) mask |= static_cast<std::uint16_t>(1u << i);
    }
    return mask;
}

// Gives the slot a clean start, so that nothing from an earlier member or an earlier stay carries
// over. It doesn't set last_heard_us: the caller must do so, or the next process_playback may time
// the slot out at once.
void HostCore::connect(Slot& slot, std::size_t node) {
    slot.connected = true;
    slot.rejoin_allowed = false;
    slot.jitter.reset();
    slot.level_db = slot.floor_db = -100.0f;
    slot.brightness = 0.0f;
    slot.voice = slot.echo = false;
    // Counts as fresh from this hop on, so the floor controller takes the newcomer as active
    // before its first audio arrives, at the -100 dB level set above.
    slot.last_audio_hop = hop_;
    slot.report = MemberReport{};
    automixer_.clear(node);
    // Makes the next calls of output_stage announce the new connected mask without waiting for the
    // periodic state.
    state_repeats_ = kRepeats;
}

// rejoin_allowed separates the two ways out: after a timeout a later message may revive the slot
// through on_message, after a real leave it may not.
void HostCore::disconnect(Slot& slot, std::size_t node, bool rejoin_allowed) {
    slot.connected = false;
    slot.rejoin_allowed = rejoin_allowed;
    slot.jitter.reset();
    automixer_.clear(node);
}

void HostCore::member_joined(std::uint8_t node, std::uint64_t time_us) {
    // Node 0 is the host itself and has no connection to open or close.
    if (node == 0 || node >= kNodes) return;
    connect(slots_[node], node);
    slots_[node].last_heard_us = time_us;
}

void HostCore::member_left(std::uint8_t node) {
    if (node == 0 || node >= kNodes) return;
    // Rejoining is refused here, so messages of this member that arrive after its leave can't
    // bring the slot back.
    disconnect(slots_[node], node, false);
    state_repeats_ = kRepeats;
}

void HostCore::on_message(std::uint8_t node, const wire::Message& message, std::uint64_t time_us) {
    if (node == 0 || node >= kNodes) return;
    Slot& slot = slots_[node];
    if (!slot.connected) {
        // A slot that timed out comes back with the first message heard from it; one that left or
        // was never joined stays closed until member_joined.
        if (!slot.rejoin_allowed) return;
        connect(slot, node);
    }
    slot.last_heard_us = time_us;

    // Shared by both microphone messages. It also stamps last_audio_hop, so readings without
    // samples keep a member fresh for the floor, while a clock probe only refreshes last_heard_us.
    const auto take_readings = [&](const wire::LevelMeta& meta, const wire::MemberFlags& flags) {
        slot.level_db = meta.level_db;
        slot.floor_db = meta.noise_floor_db;
        slot.brightness = meta.brightness;
        slot.voice = flags.voice;
        slot.echo = flags.echo;
        slot.last_audio_hop = hop_;
    };
    std::visit(
        vlmx::Overload{
            [&](const wire::MicFrame& m) {
                // A frame that fails to decode is still pushed, without samples, so the jitter
                // buffer learns its sequence number and timestamp. conversion_ is scratch space
                // overwritten by the next frame.
                const bool whole = pcm16::decode(m.pcm, conversion_);
                slot.jitter.push(m.sequence, m.timestamp,
                                 whole ? std::optional<std::span<const float>>(conversion_) : std::nullopt,
                                 time_us);
                take_readings(m.meta, m.flags);
            },
            [&](const wire::MicMeta& m) {
                slot.jitter.push(m.sequence, m.timestamp, std::nullopt, time_us);
                take_readings(m.meta, m.flags);
            },
            [&](const wire::ClockProbe& p) {
                // Only a member's request updates its report; a probe marked as a reply is
                // ignored.
                if (p.reply) return;
                slot.report = MemberReport{p.status_flags, p.loss_percent, p.jitter_ms, 0, p.skew_tenth_ppm};
            },
            [](const auto&) {},
        },
        message);
}

// First stage of a hop. It leaves each member's frame in node_frame and its pull result in
// last_pull, which output_stage reads later in the same hop.
void HostCore::process_playback(std::uint64_t now_us, std::span<const float> call_audio,
                                std::span<float> speaker_out, Send send) {
    ++hop_;
    // Widened before the multiplication, so a long timeout can't overflow a narrower type.
    const std::uint64_t timeout_us = static_cast<std::uint64_t>(config_.member_timeout_ms) * 1000;
    for (std::size_t i = 1; i < kNodes; ++i) {
        Slot& slot = slots_[i];
        // A message may carry a later time than now_us. Plain unsigned subtraction would then wrap
        // to a huge silence and drop a live member.
        const std::uint64_t silent = now_us > slot.last_heard_us ? now_us - slot.last_heard_us : 0;
        // Checked before the pull, so a member that times out is already silent in this hop.
        if (slot.connected && silent > timeout_us) disconnect(slot, i, true);
        if (slot.connected) {
            slot.last_pull = slot.jitter.pull(node_frame(i));
        } else {
            slot.last_pull = 0;
            // Clears the previous hop's samples, which would otherwise stay in the block.
            std::fill_n(node_frame(i).begin(), frame_, 0.0f);
        }
    }

    if (mode_ == kSpeakerTiles) {
        std::fill(member_mix_.begin(), member_mix_.end(), 0.0f);
        for (std::size_t i = 1; i < kNodes; ++i) {
            if (slots_[i].last_pull == 0) continue;
            const auto f = node_frame(i);
            for (std::size_t k = 0; k < frame_; ++k) member_mix_[k] += f[k];
        }
        // Bit 0 is the host, so a mask of 1 gives false, while 2 or 3 gives true: a member is in
        // the mask. The mask is the one left by the latest output_stage.
        remover_.forced_active = floor_mask_ > 1;
        remover_.process(call_audio, member_mix_, playback_);
    } else {
        // Call audio longer than a frame is cut, and a shorter block is filled up with silence, so
        // no samples of the previous hop are played again.
        const std::size_t n = std::min(call_audio.size(), frame_);
        std::copy_n(call_audio.begin(), n, playback_.begin());
        std::fill(playback_.begin() + static_cast<std::ptrdiff_t>(n), playback_.end(), 0.0f);
    }

    outgoing_ = distributor_.push(playback_, floor_state_, mode_, mode_mask(), speaker_);
    // Copies at most one frame; a longer speaker_out keeps its old contents past that point.
    std::copy_n(speaker_.begin(), std::min(frame_, speaker_out.size()), speaker_out.begin());
    send(Target{}, outgoing_);
}

void HostCore::output_stage(std::span<float> output, Send send) {
    // Read before the branches below update floor_mask_ and heard_mask_; the room state sent at
    // the end carries this value.
    const std::uint16_t before = mode_mask();
    if (mode_ == kSpeakerTiles) {
        std::array<floor::FloorInput, kNodes> inputs{};
        inputs[0] = {own_features_.level_db, own_features_.floor_db, own_features_.brightness, true,
                     own_features_.voice,    own_features_.echo};
        for (std::size_t i = 1; i < kNodes; ++i) {
            const Slot& s = slots_[i];
            // An age of 19 hops still counts as active, 20 does not. A silent but connected member
            // thus leaves the floor contest long before it loses its slot, if the timeout is
            // longer than 200 ms.
            const std::uint64_t age = hop_ > s.last_audio_hop ? hop_ - s.last_audio_hop : 0;
            inputs[i] = {s.level_db, s.floor_db, s.brightness, s.connected && age < kFreshHops,
                         s.voice,    s.echo};
        }
        const std::uint32_t decision = floor_.update(inputs);
        if ((decision & floor::FloorController::kChanged) != 0) state_repeats_ = kRepeats;
        // The decision packs several values: the low byte is the mask of nodes and bits 16 to 23
        // are the state number. 0x00050003 gives mask 3 (nodes 0 and 1) and state 5.
        floor_mask_ = static_cast<std::uint16_t>(decision & 0xFF);
        floor_state_ = static_cast<std::uint8_t>((decision >> 16) & 0xFF);
        // Bit 0 opens the gate for the host's own microphone. Members' audio isn't mixed into the
        // output in this mode.
        gate_.process(own_mic_, (decision & 1) != 0, output);
    } else {
        std::array<std::optional<std::span<const float>>, kNodes> inputs{};
        inputs[0] = std::span<const float>(own_mic_);
        for (std::size_t i = 1; i < kNodes; ++i) {
            // A node that delivered nothing this hop stays an empty optional, so the automixer can
            // tell a missing input from a silent one.
            if (slots_[i].last_pull != 0) inputs[i] = std::span<const float>(node_frame(i));
        }
        automixer_.process(inputs, output, output.size());
        std::uint16_t heard = 0;
        for (std::size_t i = 0; i < kNodes; ++i) {
            // A node counts as heard above -6 dB, a gain of about 0.501; a gain of exactly 0.5 is
            // -6.02 dB and doesn't count.
            if (inputs[i] && gain_db(automixer_.gain(i)) > -6.0f)
                heard |= static_cast<std::uint16_t>(1u << i);
        }
        heard_mask_ = heard;
    }

    // A change is sent on kRepeats calls in a row, so one lost packet doesn't hide it, and the
    // state also goes out every 20 hops. A repeat that falls on a periodic hop serves as both.
    if (state_repeats_ > 0 || hop_ % kStatePeriodHops == 0) {
        if (state_repeats_ > 0) --state_repeats_;
        outgoing_ = wire::RoomState{
            floor_state_, mode_ == kSpeakerTiles ? wire::RoomMode::SpeakerTiles : wire::RoomMode::SingleAudio,
            before, connected_mask()};
        send(Target{}, outgoing_);
    }
}

// Drops the floor, automixer, remover and gate state of the old mode, so that the new one starts
// without leftovers. Asking for the current mode returns early and does nothing with
// fresh_canceller.
void HostCore::set_mode(std::uint8_t mode, echo_cancellation::canceller::EchoCanceller* fresh_canceller) {
    if (mode == mode_) return;
    mode_ = mode;
    floor_.restart();
    floor_mask_ = 0;
    // Read after the restart, so the state announced by the repeats is the controller's number as
    // it stands in the new mode.
    floor_state_ = floor_.change_count();
    state_repeats_ = kRepeats;
    automixer_.clear_all();
    remover_.reset(fresh_canceller);
    gate_.reset();
    heard_mask_ = 0;
}

HostTelemetry HostCore::telemetry() const {
    HostTelemetry t;
    t.floor_openings = floor_.opens();
    const std::uint16_t mask = mode_mask();
    for (std::size_t i = 0; i < kNodes; ++i) {
        NodeTelemetry& n = t.nodes[i];
        n.automix_gain_db = gain_db(automixer_.gain(i));
        n.floor_lead_db = floor_.node(i).lead;
        n.in_mask = (mask >> i) & 1;
        if (i == 0) {
            n.level_db = own_features_.level_db;
            n.floor_db = own_features_.floor_db;
            n.connected = true;
            n.voice = own_features_.voice;
            // Node 0 is read from own_features_ only; the jitter and report fields below exist for
            // members alone and keep their defaults for the host.
            continue;
        }
        const Slot& s = slots_[i];
        n.stats = s.jitter.stats();
        n.jitter_ms = static_cast<float>(s.jitter.jitter_ms());
        n.target_ms = static_cast<float>(s.jitter.target_ms());
        n.depth_ms = static_cast<float>(s.jitter.depth_ms());
        n.drift_ppm = static_cast<float>(s.jitter.drift_ppm());
        n.skew_ppm = static_cast<float>(s.jitter.skew_ppm());
        n.level_db = s.level_db;
        n.floor_db = s.floor_db;
        n.report = s.report;
        n.connected = s.connected;
        n.voice = s.voice;
    }
    t.chain_erle_db = chain_.erle_db();
    t.remover_erle_db = remover_.erle_db();
    t.remover_delay_estimate_ms = remover_.last_delay_ms();
    t.remover_bulk_delay_ms = remover_.bulk_delay_ms();
    t.remover_gain_db = gain_db(remover_.gain());
    t.remover_delay_known = remover_.delay_known();
    t.floor_state = floor_state_;
    t.mode = mode_;
    return t;
}

}  // namespace room::host
