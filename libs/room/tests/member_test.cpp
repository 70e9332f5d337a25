/*
 * Feeds a room member's core with host messages and microphone hops and checks the messages it
 * sends back. Time is passed in as microseconds, so decisions can age by half a second without
 * waiting. The core keeps its mode, node mask, gate and counters between calls, so the order of
 * on_message and hop matters in each scenario. In mode 1 the member sends its whole microphone; in
 * mode 2 its bit in the host's mask decides between audio frames and level-only messages.
 */
#include "room/member.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace room::member {
namespace {

constexpr std::size_t kFrame = 160;

// At 16000 Hz a frame of 160 samples lasts 10 ms, so the 10 ms jitter target is a single frame.
config::RoomConfig room() {
    config::RoomConfig c;
    c.sample_rate = 16000;
    c.jitter_target_ms = 10.0f;
    return c;
}

// A member core with a loud microphone and a record of what it sent.
struct Member {
    explicit Member(std::uint8_t mode, std::uint8_t node = 3)
        : core(*MemberCore::new_external(room(), node, mode)) {
        // Filled once and never refilled, so the microphone offers the same samples on each hop.
        // As 16-bit audio 0.25 is 0.25 * 32768 = 8192, the value the tests look for.
        std::fill(core.own_microphone().begin(), core.own_microphone().end(), 0.25f);
    }

    // One hop at `now_us`; returns what went out.
    std::vector<wire::Message> hop(std::uint64_t now_us, bool voice = true) {
        std::vector<wire::Message> sent;
        core.emit(features::Features{-20.0f, -60.0f, 0.2f, voice, false}, now_us, output,
                  [&](const wire::Message& m) { sent.push_back(m); });
        return sent;
    }

    // Bit n of a mask stands for node n. The default connected mask 0b1001 holds nodes 0 and 3,
    // and 3 is the node a Member gets by default.
    void host_state(std::uint8_t floor, std::uint16_t mask, std::uint64_t time_us,
                    wire::RoomMode mode = wire::RoomMode::SpeakerTiles, std::uint16_t connected = 0b1001) {
        core.on_message(wire::RoomState{floor, mode, mask, connected}, time_us);
    }

    MemberCore core;
    // Starts at 1 rather than 0, so a hop that failed to write its output would not pass for
    // silence.
    std::vector<float> output = std::vector<float>(kFrame, 1.0f);
};

TEST(MemberCore, RefusesAnInvalidConfiguration) {
    auto c = room();
    c.sample_rate = 44100;
    const auto core = MemberCore::new_external(c, 0, 1);
    ASSERT_FALSE(core.has_value());
    EXPECT_TRUE(core.error().is<error::Config>());
}

TEST(MemberCore, SingleAudioSendsTheWholeMicrophoneAndStaysSilentItself) {
    Member m(1);
    const auto sent = m.hop(0);
    ASSERT_FALSE(sent.empty());
    const auto& f = std::get<wire::MicFrame>(sent[0]);
    EXPECT_EQ(f.node, 3);
    EXPECT_EQ(f.pcm.count, kFrame);
    EXPECT_EQ(f.pcm.samples[0], 8192);
    EXPECT_EQ(f.flags.bits & (wire::kFlagOwnGate | wire::kFlagGateOpen), 0);
    EXPECT_TRUE(f.flags.voice);
    EXPECT_FLOAT_EQ(f.meta.level_db, -20.0f);
    for (float s : m.output) EXPECT_EQ(s, 0.0f);
    const auto next = m.hop(10000);
    // The sequence counts frames while the timestamp counts samples, so the second frame carries 1
    // and 160.
    EXPECT_EQ(std::get<wire::MicFrame>(next[0]).sequence, 1);
    EXPECT_EQ(std::get<wire::MicFrame>(next[0]).timestamp, kFrame);
}

TEST(MemberCore, SpeakerTilesGateFollowsTheMembersBitInTheHostsMask) {
    Member m(2);
    // No host state yet: stale, closed, level only.
    auto sent = m.hop(0);
    ASSERT_TRUE(std::holds_alternative<wire::MicMeta>(sent[0]));
    // The mask 0b110 picks out the two gate bits and leaves out others, such as voice, which is
    // set on these hops.
    EXPECT_EQ(std::get<wire::MicMeta>(sent[0]).flags.bits & 0b110, wire::kFlagOwnGate);
    EXPECT_TRUE(m.core.floor_stale());

    m.host_state(1, 1u << 3, 5000);
    sent = m.hop(10000);
    const auto& open = std::get<wire::MicFrame>(sent[0]);
    EXPECT_EQ(open.flags.bits & 0b110, wire::kFlagOwnGate | wire::kFlagGateOpen);
    EXPECT_TRUE(m.core.gate_open());
    EXPECT_FALSE(m.core.floor_stale());
    // Ten hops of 10 ms run well past the look-ahead, yet the state received at 5 ms stays fresh.
    // The last sample of the next frame then has its full value of 8192.
    for (int i = 0; i < 10; ++i) m.hop(20000 + i * 10000);  // past the 40 ms look-ahead, fully open
    EXPECT_FLOAT_EQ(std::get<wire::MicFrame>(m.hop(120000)[0]).pcm.samples[kFrame - 1], 8192);

    // The bit clears: one fading frame with bit 1 only, then level-only messages.
    m.host_state(2, 0, 125000);
    sent = m.hop(130000);
    ASSERT_TRUE(std::holds_alternative<wire::MicFrame>(sent[0]));
    EXPECT_EQ(std::get<wire::MicFrame>(sent[0]).flags.bits & 0b110, wire::kFlagOwnGate);
    EXPECT_TRUE(std::holds_alternative<wire::MicMeta>(m.hop(140000)[0]));
    // The two are the hop at 0, before any host state, and the one at 140 ms, after the fade.
    EXPECT_EQ(m.core.stats().metas_sent, 2u);
}

TEST(MemberCore, TheFloorDecisionGoesStaleAfterFiveHundredMilliseconds) {
    struct Case {
        std::uint64_t age_us;
        bool open;
    };
    // The limit is inclusive: a state exactly 500 ms old still holds the gate open, and one
    // millisecond more closes it.
    for (const Case c : {Case{500000, true}, Case{501000, false}}) {
        Member m(2);
        m.host_state(1, 1u << 3, 1000000);
        m.hop(1000000 + c.age_us);
        EXPECT_EQ(m.core.gate_open(), c.open) << c.age_us;
        EXPECT_EQ(m.core.floor_stale(), !c.open) << c.age_us;
    }
}

// The state byte wraps at 256, so age is judged by the distance from the stored 10, modulo 256. 9
// is 255 ahead and 210 is 200 ahead, and both count as older; 11 and 137 are 1 and 127 ahead and
// count as newer. An equal byte is taken as well.
TEST(MemberCore, OlderStateBytesOnlyRefreshTheTimeAndTheConnectedMask) {
    struct Case {
        std::uint8_t floor;
        bool taken;
    };
    // Stored state byte 10 with the member's bit set.
    for (const Case c : {Case{9, false}, Case{210, false}, Case{11, true}, Case{10, true}, Case{137, true}}) {
        Member m(2);
        m.host_state(10, 1u << 3, 0);
        m.host_state(c.floor, 0, 400000, wire::RoomMode::SingleAudio, 0b111);
        EXPECT_EQ(m.core.node_mask(), c.taken ? 0 : 1u << 3) << int(c.floor);
        EXPECT_EQ(m.core.mode(), c.taken ? 1 : 2) << int(c.floor);
        EXPECT_EQ(m.core.floor_state(), c.taken ? c.floor : 10) << int(c.floor);
        EXPECT_EQ(m.core.connected_mask(), 0b111);
        // The older message still counts as fresh: at 800 ms the decision is not stale.
        if (!c.taken) {
            // Counted from the first message the decision would be 800 ms old and stale; counted
            // from the older one at 400 ms it is only 400 ms old.
            m.hop(800000);
            EXPECT_FALSE(m.core.floor_stale()) << int(c.floor);
        }
    }
}

// The playback frame carries mode and mask itself, so the switch from 1 to 2 needs no RoomState.
// With the member's bit clear, the next hop sends a level only. The short frame still counts as
// received.
TEST(MemberCore, APlaybackFrameInAnotherModeSwitchesAndClosesTheGate) {
    Member m(1);
    wire::PlaybackFrame p;
    p.mode = wire::RoomMode::SpeakerTiles;
    p.node_mask = 0;
    p.pcm.count = 100;  // too short: stored as silence
    m.core.on_message(p, 0);
    EXPECT_EQ(m.core.mode(), 2);
    EXPECT_EQ(m.core.playback_buffer().stats().received, 1u);
    EXPECT_TRUE(std::holds_alternative<wire::MicMeta>(m.hop(10000)[0]));
}

TEST(MemberCore, ProbesGoOutEveryFiftyHopsWithTheMembersStatistics) {
    Member m(1);
    m.core.set_builtin_mic_busy(true);
    std::vector<std::pair<std::uint64_t, wire::ClockProbe>> probes;
    std::vector<jitter::JitterBuffer::Stats> at_probe;
    std::uint16_t seq = 0;
    for (std::uint64_t hop = 1; hop <= 120; ++hop) {
        // The host's playback arrives for the first 40 hops with every fifth frame missing,
        // then stops: the buffer conceals and underruns.
        if (hop <= 40 && hop % 5 != 0) {
            wire::PlaybackFrame p;
            p.sequence = seq;
            p.timestamp = seq * kFrame;
            p.pcm.count = kFrame;
            m.core.on_message(p, hop * 10000);
        }
        // The number moves on for skipped frames too, so the buffer sees a gap in the sequence.
        if (hop <= 40) ++seq;
        std::vector<float> pulled(kFrame);
        m.core.playback_buffer().pull(pulled);
        // Taken after the pull and before the hop that sends the probe, so the snapshot matches
        // the statistics the probe is built from.
        if (hop % 50 == 1) at_probe.push_back(m.core.playback_buffer().stats());
        for (const auto& msg : m.hop(hop * 10000)) {
            if (const auto* p = std::get_if<wire::ClockProbe>(&msg)) probes.emplace_back(hop, *p);
        }
    }
    ASSERT_EQ(probes.size(), 3u);
    EXPECT_EQ(probes[0].first, 1u);
    EXPECT_EQ(probes[1].first, 51u);
    EXPECT_EQ(probes[2].first, 101u);
    for (std::size_t i = 0; i < probes.size(); ++i) {
        const auto& p = probes[i].second;
        EXPECT_EQ(p.sequence, i + 1);
        EXPECT_FALSE(p.reply);
        EXPECT_EQ(p.node, 3);
        EXPECT_EQ(p.member_send_us, probes[i].first * 10000);
        EXPECT_EQ(p.status_flags, 1);
    }
    // Each probe reports the share of lost and underrun frames since the one before.
    const auto total = [](const jitter::JitterBuffer::Stats& s) { return s.received + s.lost + s.underruns; };
    const auto losses = [](const jitter::JitterBuffer::Stats& s) { return s.lost + s.underruns; };
    for (std::size_t i = 1; i < 3; ++i) {
        // Whole-number division drops the fraction. Nothing arrives after hop 40, so between hops
        // 51 and 101 the received count stands still and the share is 100 percent. The earlier
        // interval mixes arrivals with misses and stays lower.
        const std::uint64_t want = (losses(at_probe[i]) - losses(at_probe[i - 1])) * 100 /
                                   (total(at_probe[i]) - total(at_probe[i - 1]));
        EXPECT_EQ(probes[i].second.loss_percent, want) << i;
        EXPECT_GT(want, 0u);
    }
    EXPECT_LT(probes[1].second.loss_percent, probes[2].second.loss_percent);
}

TEST(MemberCore, AJitterBeyond255MillisecondsIsSentAs255) {
    Member m(1);
    wire::ClockProbe last;
    // The 101 hops end exactly on the third probe (hops 1, 51 and 101), which gives the smoothed
    // jitter time to climb past 255 before it is reported. Kept in one byte without a cap, 290
    // would wrap to 34.
    for (std::uint16_t seq = 0; seq < 101; ++seq) {
        wire::PlaybackFrame p;
        p.sequence = seq;
        p.timestamp = seq * kFrame;
        p.pcm.count = kFrame;
        // Every other frame arrives 300 ms late: the interarrival jitter tends to 300 ms.
        m.core.on_message(p, seq * 10000ull + (seq % 2 == 1 ? 300000 : 0));
        for (const auto& msg : m.hop(seq * 10000ull)) {
            if (const auto* probe = std::get_if<wire::ClockProbe>(&msg)) last = *probe;
        }
    }
    ASSERT_EQ(last.sequence, 3);
    EXPECT_GT(m.core.playback_buffer().jitter_ms(), 255.0);
    EXPECT_EQ(last.jitter_ms, 255);
}

TEST(MemberCore, OnlyProbeRepliesForItsOwnNodeReachTheClock) {
    Member m(1);
    // After the node, the reply flag and the sequence come three times in microseconds: member
    // send, host receive and host send. The second argument of on_message is the member's receive
    // time.
    m.core.on_message(wire::ClockProbe{4, true, 1, 100, 200, 210, 0, 0, 0, 0}, 300);   // another node
    m.core.on_message(wire::ClockProbe{3, false, 1, 100, 200, 210, 0, 0, 0, 0}, 300);  // not a reply
    EXPECT_EQ(m.core.clock_sync().replies(), 0u);
    auto s = m.core.stats();
    EXPECT_EQ(s.round_trip_ms, 0.0f);
    EXPECT_EQ(s.clock_offset_ms, 0.0f);
    EXPECT_EQ(s.clock_skew_ppm, 0.0f);
    m.core.on_message(wire::ClockProbe{3, true, 1, 1000, 6000, 6500, 0, 0, 0, 0}, 3500);
    s = m.core.stats();
    EXPECT_EQ(m.core.clock_sync().replies(), 1u);
    EXPECT_FLOAT_EQ(s.round_trip_ms, 2.0f);    // 2500 µs minus 500 µs at the host
    // A positive offset means the host's clock is ahead: (5000 + 3000) / 2 = 4000 µs.
    EXPECT_FLOAT_EQ(s.clock_offset_ms, 4.0f);  // ((6000 - 1000) + (6500 - 3500)) / 2 µs
}

}  // namespace
}  // namespace room::member
