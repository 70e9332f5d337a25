// A host core and two member cores joined by an in-memory channel on a
// scripted clock: each hop delivers what was sent in the hop before (2 ms
// after it went out) and then runs the host's and the members' steps in the
// processing thread's order. Shared by the room-core tests and benchmarks.
#pragma once
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "room/host.hpp"
#include "room/member.hpp"

namespace room::test {

// The rate also fixes the frame length: CoreRoom takes a hundredth of it, so 16000 gives 160
// samples for each 10 ms hop.
inline config::RoomConfig core_room_config(std::uint32_t rate = 16000) {
    config::RoomConfig c;
    c.sample_rate = rate;
    return c;
}

// A microphone: a tone while talking, faint noise otherwise.
struct Voice {
    double freq = 440.0;
    float amplitude = 0.1f;
    bool talking = false;
    double phase = 0.0;
    std::uint32_t noise = 1;

    // Fills the whole span, so the caller's buffer size decides how much time passes for this
    // voice.
    void frame(std::span<float> out, std::uint32_t rate) {
        for (float& x : out) {
            // Unsigned arithmetic wraps modulo 2^32, so a seed gives the same hiss on every run.
            // The top 24 bits scale to [0, 1), which puts the hiss within about 0.00015 either
            // side of zero.
            noise = noise * 1664525u + 1013904223u;
            const float hiss = 3e-4f * (static_cast<float>(noise >> 8) / static_cast<float>(1u << 24) - 0.5f);
            x = hiss + (talking ? amplitude * static_cast<float>(std::sin(phase)) : 0.0f);
            // The phase advances during silence too, so toggling talking does not shift the tone
            // in time.
            phase += 2.0 * std::numbers::pi * freq / rate;
        }
    }
};

class CoreRoom {
public:
    static constexpr std::size_t kMembers = 7;

    // Member i uses voices[i], linked[i] and to_host[i], with slot 0 left for the host, so members
    // must not exceed kMembers. No member is linked yet; join() does that.
    explicit CoreRoom(std::size_t members = 2, std::uint8_t mode = host::kSingleAudio,
                      config::RoomConfig config = core_room_config())
        : config_(config),
          frame_(config.sample_rate / 100),
          host(*host::HostCore::build(config, mode, chain::MicChain::external(config),
                                      remover::RemoverConfig{}, floor::FloorConfig{})) {
        for (std::size_t i = 0; i < members; ++i) {
            auto member_config = config;
            member_config.jitter_target_ms = 10.0f;
            this->members.push_back(*member::MemberCore::new_external(member_config, 0, mode));
            // Member 1 speaks at 400 Hz, member 2 at 500 Hz, the host at 1200 Hz and the far end
            // at 200 Hz. Multiples of 100 Hz fit whole cycles into a 10 ms frame, so
            // tone_amplitude() can tell the talkers apart without leakage.
            voices[i + 1].freq = 300.0 + 100.0 * static_cast<double>(i + 1);
            voices[i + 1].noise = static_cast<std::uint32_t>(i + 7);
        }
        voices[0].freq = 1200.0;
        for (auto& q : to_host) q.reserve(8);
        to_members.reserve(8);
        for (auto* b : {&call, &speaker, &mic, &room_out, &member_out, &playback}) b->assign(frame_, 0.0f);
        member_playback.assign(members, std::vector<float>(frame_, 0.0f));
    }

    // The network thread admits member i (1-based) and its Welcome arrives.
    void join(std::size_t i) {
        // Member ids are 1-based here while the members vector is 0-based. Once linked, the member
        // also gets what the host sent in the hop before, because that queue is delivered at the
        // start of the next hop().
        host.member_joined(static_cast<std::uint8_t>(i), now);
        members[i - 1].apply_welcome(static_cast<std::uint8_t>(i), host.mode());
        linked[i] = true;
    }

    void hop() {
        now += 10000;
        // Times are in microseconds. On the second hop now is 20000, and what was sent at 10000
        // arrives at 12000.
        const std::uint64_t arrival = now - 8000;
        for (std::size_t i = 1; i <= members.size(); ++i) {
            if (linked[i]) {
                for (const auto& m : to_host[i]) host.on_message(static_cast<std::uint8_t>(i), m, arrival);
            }
            // Cleared even when the member is not linked, so messages queued before a link was cut
            // are lost and not delivered late.
            to_host[i].clear();
        }
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (!linked[i + 1]) continue;
            for (const auto& m : to_members) members[i].on_message(m, arrival);
        }
        // Cleared only after every member has read it and before the host sends again, so what is
        // pushed below waits for the next hop.
        to_members.clear();
        states_this_hop = 0;

        // The target is ignored: every linked member receives every host message. Room states are
        // also counted and the latest kept, so a test can inspect them without decoding the queue.
        const auto host_send = [this](const host::Target&, const wire::Message& m) {
            if (std::holds_alternative<wire::RoomState>(m)) {
                ++states_this_hop;
                last_state = std::get<wire::RoomState>(m);
            }
            to_members.push_back(m);
        };
        far_end.frame(call, config_.sample_rate);
        // Playback runs before the microphone steps because mark_echo() below is handed
        // host.playback().
        host.process_playback(now, call, speaker, host_send);
        voices[0].frame(mic, config_.sample_rate);
        auto features = host.mic_chain().extractor().process(mic);
        host.mic_chain().mark_echo(mic, host.playback(), features);
        host.set_own_features(features);
        std::copy(mic.begin(), mic.end(), host.own_microphone().begin());
        host.output_stage(room_out, host_send);

        for (std::size_t i = 0; i < members.size(); ++i) {
            member::MemberCore& m = members[i];
            // When nothing was pulled the frame becomes silence, so the echo check does not
            // compare against the previous hop's sound.
            if (m.playback_buffer().pull(member_playback[i]) == 0) {
                std::fill(member_playback[i].begin(), member_playback[i].end(), 0.0f);
            }
            // The mic buffer is reused for each member; the host's frame was already copied into
            // its own microphone above.
            voices[i + 1].frame(mic, config_.sample_rate);
            auto f = m.mic_chain().extractor().process(mic);
            m.mic_chain().mark_echo(mic, member_playback[i], f);
            std::copy(mic.begin(), mic.end(), m.own_microphone().begin());
            m.emit(f, now, member_out, [this, i](const wire::Message& msg) {
                // The link is checked at sending time here and again at delivery, so a message
                // needs both to get through.
                if (linked[i + 1]) to_host[i + 1].push_back(msg);
            });
        }
    }

    config::RoomConfig config_;
    std::size_t frame_;
    host::HostCore host;
    std::vector<member::MemberCore> members;
    std::array<Voice, 8> voices{};
    Voice far_end{200.0, 0.2f, true};
    std::array<bool, 8> linked{};  // member i's messages reach the host and the host's reach it
    std::array<std::vector<wire::Message>, 8> to_host;
    std::vector<wire::Message> to_members;
    std::vector<float> call, speaker, mic, room_out, member_out, playback;
    std::vector<std::vector<float>> member_playback;
    std::uint64_t now = 0;
    int states_this_hop = 0;
    // Keeps its value over hops without a room state; states_this_hop tells whether it is fresh.
    wire::RoomState last_state;
};

// Amplitude of the `freq` component of a frame (single-bin DFT).
inline double tone_amplitude(std::span<const float> x, double freq, std::uint32_t rate) {
    double re = 0.0, im = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double a = 2.0 * std::numbers::pi * freq * static_cast<double>(i) / rate;
        re += x[i] * std::cos(a);
        im += x[i] * std::sin(a);
    }
    // A sine of amplitude 0.1 over 160 samples with whole cycles sums to a length of 8, and 2 * 8
    // / 160 gives back 0.1. The frame must not be empty, since the sum is divided by its size.
    return 2.0 * std::hypot(re, im) / static_cast<double>(x.size());
}

}  // namespace room::test
