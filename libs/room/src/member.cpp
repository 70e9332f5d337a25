/*
 * Runs a room member's state hop by hop, without touching the network: messages come in through
 * on_message and go out through the `send` callback. Host messages fill the playback buffer, the
 * clock samples and the latest host state, which holds the mode and a mask of nodes. emit reads
 * that state once per 10 ms hop to decide whether the microphone goes out as audio or as level
 * data only, and adds a clock probe at intervals. stats gathers the figures of all these parts.
 */
#include "room/member.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "room/pcm16.hpp"
#include "vlmx/overload.hpp"

namespace room::member {
namespace {

constexpr std::uint8_t kSpeakerTiles = 2;

std::uint8_t mode_byte(wire::RoomMode mode) { return static_cast<std::uint8_t>(mode); }

}  // namespace

std::expected<MemberCore, error::Error> MemberCore::new_external(const config::RoomConfig& config,
                                                                 std::uint8_t node_id, std::uint8_t mode) {
    // build does not validate, so a caller that reaches it another way must check the config
    // first. The frame sizes and the buffers derive from it.
    if (auto valid = config::RoomConfig::validate(config); !valid) return std::unexpected(valid.error());
    return build(config, node_id, mode, chain::MicChain::external(config));
}

std::expected<MemberCore, error::Error> MemberCore::build(const config::RoomConfig& config,
                                                          std::uint8_t node_id, std::uint8_t mode,
                                                          chain::MicChain chain) {
    auto playback =
        jitter::JitterBuffer::create(config.sample_rate, config.adaptive_jitter, clock::PiConfig{},
                                     config.jitter_target_ms, config.jitter_max_ms);
    if (!playback) return std::unexpected(playback.error());
    return MemberCore(config, node_id, mode, std::move(chain), std::move(*playback));
}

// A hop is a hundredth of a second, so at a sample rate of 48000 `frame_` and both buffers hold
// 480 samples.
MemberCore::MemberCore(const config::RoomConfig& config, std::uint8_t node_id, std::uint8_t mode,
                       chain::MicChain chain, jitter::JitterBuffer playback)
    : host_mode_(mode),
      chain_(std::move(chain)),
      playback_(std::move(playback)),
      own_mic_(config.sample_rate / 100, 0.0f),
      conversion_(config.sample_rate / 100, 0.0f),
      gate_(config.sample_rate, config.gate_lookahead_ms),
      config_(config),
      frame_(config.sample_rate / 100),
      mode_(mode),
      node_id_(node_id) {}

void MemberCore::switch_mode(std::uint8_t mode) {
    if (mode == mode_) return;
    mode_ = mode;
    // Only a real change gets here. Resetting on every host state would restart the gate over and
    // over while the mode stays the same.
    gate_.reset();
}

void MemberCore::apply_welcome(std::uint8_t node_id, std::uint8_t mode) {
    node_id_ = node_id;
    switch_mode(mode);
}

void MemberCore::take_host_state(std::uint8_t state, std::uint16_t mask, wire::RoomMode mode,
                                 std::uint64_t time_us) {
    // Newer or equal modulo 256: a reordered older state only refreshes the time.
    if (!host_known_ || static_cast<std::uint8_t>(state - floor_state_) < 128) {
        // The subtraction wraps in 8 bits. With 250 stored, state 3 gives 9 and counts as newer,
        // while 249 gives 255 and is ignored as older. The first state is accepted whatever its
        // number.
        host_known_ = true;
        floor_state_ = state;
        node_mask_ = mask;
        host_mode_ = mode_byte(mode);
    }
    // Set even for an older state, since it still proves that the host is heard; emit measures
    // staleness from here.
    last_host_state_us_ = time_us;
    if (host_mode_ != mode_) switch_mode(host_mode_);
}

void MemberCore::on_message(const wire::Message& message, std::uint64_t time_us) {
    std::visit(vlmx::Overload{
                   [&](const wire::PlaybackFrame& m) {
                       const bool whole = pcm16::decode(m.pcm, conversion_);
                       // A frame that does not decode is still pushed, with its sequence and
                       // timestamp but no samples, so the buffer learns that it arrived empty.
                       playback_.push(
                           m.sequence, m.timestamp,
                           whole ? std::optional<std::span<const float>>(conversion_) : std::nullopt,
                           time_us);
                       take_host_state(m.floor, m.node_mask, m.mode, time_us);
                   },
                   [&](const wire::RoomState& m) {
                       take_host_state(m.floor, m.node_mask, m.mode, time_us);
                       connected_mask_ = m.second_mask;
                   },
                   [&](const wire::ClockProbe& p) {
                       // Replies meant for other nodes are skipped. Of the four times, the first
                       // and last are read from this member's clock and the middle two from the
                       // host's.
                       if (p.reply && p.node == node_id_) {
                           clock_.record_reply(p.member_send_us, p.host_receive_us, p.host_send_us, time_us);
                       }
                   },
                   [](const auto&) {},
               },
               message);
}

void MemberCore::set_builtin_mic_busy(bool busy) {
    // Touches bit 0 only. Bit 1 is never stored here; send_probe adds it to its own copy.
    status_flags_ = static_cast<std::uint8_t>((status_flags_ & ~1u) | (busy ? 1u : 0u));
}

void MemberCore::set_echo(const echo_cancellation::canceller::EchoStats& stats, bool on) {
    echo_stats_ = stats;
    echo_on_ = on;
}

void MemberCore::emit(const features::Features& features, std::uint64_t now_us, std::span<float> output,
                      Send send) {
    own_features_ = features;
    gate_open_ = false;
    std::uint8_t flags = static_cast<std::uint8_t>((features.voice ? wire::kFlagVoice : 0) |
                                                   (features.echo ? wire::kFlagEcho : 0));
    const wire::LevelMeta meta{features.level_db, features.floor_db, features.brightness};
    // `flags` is captured by reference, so bits added further down still reach the message. The
    // frame is built in the shared `outgoing_`, which the next message overwrites.
    const auto mic_frame = [&](std::span<const float> samples) {
        wire::MicFrame& m = outgoing_.emplace<wire::MicFrame>();
        m.node = node_id_;
        m.flags = {flags, features.voice, features.echo};
        m.sequence = sequence_;
        m.timestamp = timestamp_;
        m.meta = meta;
        pcm16::encode(samples, m.pcm);
        ++frames_sent_;
        send(outgoing_);
    };

    if (mode_ != kSpeakerTiles) {
        // Outside this mode the gate is bypassed: the host gets the microphone frame as it is, and
        // the local output is silence.
        std::fill(output.begin(), output.end(), 0.0f);
        mic_frame(own_mic_);
    } else {
        // Guards the unsigned subtraction: a host time at or after `now_us` counts as age 0
        // instead of a huge number.
        const std::uint64_t age = now_us > last_host_state_us_ ? now_us - last_host_state_us_ : 0;
        floor_stale_ = !host_known_ || age > static_cast<std::uint64_t>(config_.floor_stale_ms) * 1000;
        // With a fresh host state the node's bit in the mask decides, and node 18 reads bit 2.
        // With a stale one the member may judge for itself: voice must exceed both limits, so a
        // floor of -50 dB asks for more than -35 dB, while a floor of -70 dB leaves -45 dB as the
        // limit.
        const bool open = floor_stale_
                              ? (config_.own_floor_fallback && features.voice && features.level_db > -45.0f &&
                                 features.level_db > features.floor_db + 15.0f)
                              : ((node_mask_ >> (node_id_ % 16)) & 1) != 0;
        // The gain before this hop decides between the fading frame and level
        // only: a 10 ms fade ends at 0 within the hop it starts in, and its
        // samples must still reach the host.
        const bool was_silent = gate_.gain() == 0.0f;
        gate_.process(own_mic_, open, output);
        gate_open_ = open;
        const std::span<const float> gated = output.first(std::min(output.size(), frame_));
        if (open) {
            flags |= wire::kFlagOwnGate | wire::kFlagGateOpen;
            mic_frame(gated);
        } else if (was_silent) {
            // Reached when the gate was already silent before this hop and stays closed. The host
            // still gets levels, sequence and timestamp, but no audio.
            flags |= wire::kFlagOwnGate;
            wire::MicMeta& m = outgoing_.emplace<wire::MicMeta>();
            m.node = node_id_;
            m.flags = {flags, features.voice, features.echo};
            m.sequence = sequence_;
            m.timestamp = timestamp_;
            m.meta = meta;
            ++metas_sent_;
            send(outgoing_);
        } else {
            flags |= wire::kFlagOwnGate;
            // The hop in which the gate closes: it is sent as audio without the open flag, and the
            // next closed hop goes out as levels only.
            mic_frame(gated);
        }
    }

    // Advances for level-only hops too, so the sequence and timestamp keep counting time across
    // silence.
    ++sequence_;
    timestamp_ += static_cast<std::uint32_t>(frame_);
    ++hops_;
    // Hops last 10 ms, so an interval of 1000 ms gives 100, and probes follow hops 1, 101, 201.
    // The lower bound of 1 keeps the modulo from dividing by zero.
    const std::uint64_t every = std::max<std::uint64_t>(config_.probe_interval_ms / 10, 1);
    if ((hops_ - 1) % every == 0) send_probe(now_us, send);
}

void MemberCore::send_probe(std::uint64_t now_us, Send send) {
    const auto& s = playback_.stats();
    const std::uint64_t losses = s.lost + s.underruns;
    const std::uint64_t total = s.received + losses;
    // Loss covers only the time since the last probe: if the total goes from 100 to 200 and the
    // losses from 5 to 10, the result is 5 percent. With nothing new, the former value is kept and
    // a division by zero avoided.
    if (total > previous_total_) {
        loss_percent_ = static_cast<std::uint8_t>(
            std::min<std::uint64_t>((losses - previous_losses_) * 100 / (total - previous_total_), 100));
    }
    previous_total_ = total;
    previous_losses_ = losses;

    std::uint8_t status = status_flags_;
    if (echo_on_ && playback_.playing() && !echo_stats_.converged) status |= 2;
    const double tenths = std::round(playback_.drift_ppm() * 10.0);
    const double jitter = std::round(playback_.jitter_ms());

    wire::ClockProbe& p = outgoing_.emplace<wire::ClockProbe>();
    p.node = node_id_;
    p.reply = false;
    p.sequence = ++probe_sequence_;
    p.member_send_us = now_us;
    p.host_receive_us = p.host_send_us = 0;
    p.status_flags = status;
    p.loss_percent = loss_percent_;
    // NaN is replaced and the range clamped before the cast, because converting a value that does
    // not fit is undefined. The skew below gets the same care: 12.34 ppm becomes 123, and the
    // limits are about ±3276.8 ppm.
    p.jitter_ms = static_cast<std::uint8_t>(std::isnan(jitter) ? 0.0 : std::clamp(jitter, 0.0, 255.0));
    p.skew_tenth_ppm =
        static_cast<std::int16_t>(std::isnan(tenths) ? 0.0 : std::clamp(tenths, -32768.0, 32767.0));
    send(outgoing_);
}

MemberStats MemberCore::stats() const {
    MemberStats m;
    m.stats = playback_.stats();
    m.jitter_ms = static_cast<float>(playback_.jitter_ms());
    m.target_ms = static_cast<float>(playback_.target_ms());
    m.depth_ms = static_cast<float>(playback_.depth_ms());
    m.drift_ppm = static_cast<float>(playback_.drift_ppm());
    m.skew_ppm = static_cast<float>(playback_.skew_ppm());
    m.hops = hops_;
    m.frames_sent = frames_sent_;
    m.metas_sent = metas_sent_;
    m.echo_erle_db = echo_stats_.erle_db;
    m.echo_delay_ms = echo_stats_.delay_ms;
    m.echo_converged = echo_stats_.converged;
    m.floor_stale = floor_stale_;

    // The lowest round trip (the first of equals, closed windows before the
    // open one) and its offset carried forward to the newest sample by the skew.
    const auto held = clock_.samples();
    const auto& current = clock_.current();
    const clock::ClockSync::Sample* best = nullptr;
    for (const auto& s : held) {
        // The strict comparison keeps the first of equal round trips.
        if (best == nullptr || s.rtt_us < best->rtt_us) best = &s;
    }
    if (current && (best == nullptr || current->rtt_us < best->rtt_us)) best = &*current;
    m.clock_skew_ppm = static_cast<float>(clock_.skew_ppm());
    if (best != nullptr) {
        m.round_trip_ms = static_cast<float>(best->rtt_us / 1000.0);
        // Without an open window `best` came from `held`, so back() has an element to return.
        const double newest = current ? current->mid_us : held.back().mid_us;
        // For example, an offset of 2000 µs measured 10 s before the newest sample, at a skew of
        // 50 ppm, grows by 500 µs and is reported as 2.5 ms.
        m.clock_offset_ms = static_cast<float>(
            (best->offset_us + clock_.skew_ppm() * 1e-6 * (newest - best->mid_us)) / 1000.0);
    }
    return m;
}

}  // namespace room::member
