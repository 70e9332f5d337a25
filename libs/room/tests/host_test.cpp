/*
 * Drives a HostCore hop by hop without network or audio devices. Tests feed it member messages,
 * then run a hop, which first processes playback and then the output stage, and inspect the
 * messages sent, the slots and the output audio. Time moves only with hops, so the counts in the
 * tests follow from how many have run.
 */
#include "room/host.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace room::host {
namespace {

// 10 ms at 16 kHz, which matches the 10000 microseconds that a hop adds to the clock.
constexpr std::size_t kFrame = 160;

struct Host {
    explicit Host(std::uint8_t mode = kSingleAudio) : core(build(mode)) {}

    // Static because it runs while core, the first member, is being initialised. The result is
    // dereferenced unchecked, so the configuration has to be valid.
    static HostCore build(std::uint8_t mode) {
        config::RoomConfig c;
        c.sample_rate = 16000;
        return *HostCore::build(c, mode, chain::MicChain::external(c), remover::RemoverConfig{},
                                floor::FloorConfig{});
    }

    // One hop with silent call audio; returns what was sent.
    std::vector<wire::Message> hop() {
        now += 10000;
        std::vector<wire::Message> sent;
        const auto send = [&](const Target& t, const wire::Message& m) {
            EXPECT_TRUE(t.all_members);
            sent.push_back(m);
        };
        // The order shows in the result: the playback frame is at the front of sent, and a room
        // state, when one is due, at the back. The output stage works on the buffer that playback
        // has just filled.
        core.process_playback(now, silence, out, send);
        core.output_stage(out, send);
        return sent;
    }

    HostCore core;
    std::uint64_t now = 0;
    std::vector<float> silence = std::vector<float>(kFrame, 0.0f), out = std::vector<float>(kFrame);
};

// The samples are a constant other than zero, so output that stays silent proves they were
// dropped. The level and voice flag are set independently of them.
wire::MicFrame mic_frame(std::uint16_t seq, std::uint16_t samples, float level_db, bool voice) {
    wire::MicFrame f;
    f.sequence = seq;
    f.timestamp = seq * kFrame;
    f.meta = {level_db, -70.0f, 0.3f};
    f.flags.voice = voice;
    f.pcm.count = samples;
    for (std::size_t i = 0; i < samples; ++i) f.pcm.samples[i] = 8192;
    return f;
}

TEST(HostCore, IgnoresStrangersRepliesAndSilentSlots) {
    Host h;
    h.core.on_message(0, mic_frame(0, 160, -20.0f, true), 0);
    h.core.on_message(9, mic_frame(0, 160, -20.0f, true), 0);
    h.core.on_message(3, mic_frame(0, 160, -20.0f, true), 0);  // never joined
    for (std::size_t i = 0; i < kNodes; ++i) EXPECT_EQ(h.core.slot(i).jitter.stats().received, 0u) << i;
    h.core.member_joined(3, 0);
    // The second field marks a reply. Its trailing 9s would show up in the report if it were
    // wrongly stored; the request below carries 5, 12 and -150, which must arrive.
    h.core.on_message(3, wire::ClockProbe{3, true, 1, 1, 2, 3, 9, 9, 9, 9}, 0);
    EXPECT_EQ(h.core.slot(3).report.status_flags, 0) << "a reply is not a report";
    h.core.on_message(3, wire::ClockProbe{3, false, 1, 1, 0, 0, 5, 12, 7, -150}, 0);
    EXPECT_EQ(h.core.slot(3).report.status_flags, 5);
    EXPECT_EQ(h.core.slot(3).report.loss_percent, 12);
    EXPECT_EQ(h.core.slot(3).report.skew_tenth_ppm, -150);
}

TEST(HostCore, AShortFrameIsStoredAsSilenceButItsReadingsCount) {
    Host h;
    h.core.member_joined(2, 0);
    // Moves the hop count to 1, so that last_audio_hop can be told from its starting value.
    h.hop();
    h.core.on_message(2, mic_frame(0, 100, -25.0f, true), h.now);
    EXPECT_EQ(h.core.slot(2).jitter.stats().received, 1u);
    EXPECT_FLOAT_EQ(h.core.slot(2).level_db, -25.0f);
    EXPECT_TRUE(h.core.slot(2).voice);
    EXPECT_EQ(h.core.slot(2).last_audio_hop, 1u);
    h.core.on_message(2, mic_frame(1, 100, -25.0f, true), h.now);  // two frames reach the 20 ms target
    h.hop();
    EXPECT_EQ(h.core.slot(2).last_pull, 1);
    // The slot counts as active although its audio is silence, because the readings sent with the
    // frame are what decide.
    EXPECT_TRUE(h.core.automix().active(2));
    for (float x : h.out) EXPECT_EQ(x, 0.0f) << "both frames were silence";
}

TEST(HostCore, TheRoomStateOfAFloorChangeCarriesThePreviousMaskAndTheNewState) {
    Host h(kSpeakerTiles);
    h.core.member_joined(1, 0);
    for (int i = 0; i < 3; ++i) h.hop();
    // Member 1 talks; its third frame opens the floor in that hop's output stage.
    std::vector<wire::Message> sent;
    for (std::uint16_t seq = 0; seq < 3; ++seq) {
        h.core.on_message(1, mic_frame(seq, 160, -20.0f, true), h.now);
        sent = h.hop();
    }
    ASSERT_EQ(h.core.floor_mask(), 0b010);
    const auto& state = std::get<wire::RoomState>(sent.back());
    EXPECT_EQ(state.node_mask, 0) << "the mask before the change";
    EXPECT_EQ(state.floor, h.core.floor_state());
    // Bit 0 is the host and bit 1 the member that joined.
    EXPECT_EQ(state.second_mask, 0b011);
    // The next hop's playback frame carries the new mask.
    sent = h.hop();
    EXPECT_EQ(std::get<wire::PlaybackFrame>(sent.front()).node_mask, 0b010);
    // Audio 20 hops old is stale: the floor closes without a word from the member.
    int hops = 1;
    while (h.core.floor_mask() != 0 && hops < 30) {
        h.hop();
        ++hops;
    }
    // The last frame came in after hop 5 and opened the floor in hop 6. Counting starts at hop 7,
    // so 19 means hop 25, when that audio is 20 hops old.
    EXPECT_EQ(hops, 19);
}

TEST(HostCore, TheConnectedMaskKeepsTheHostAndFollowsJoinsAndLeaves) {
    Host h;
    auto sent = h.hop();
    EXPECT_TRUE(sent.size() == 1) << "no state due on hop 1";
    // Brings the total to 20 hops, where a state is sent without any change; the join and the
    // leave below each bring one in the very next hop.
    for (int i = 0; i < 19; ++i) sent = h.hop();
    EXPECT_EQ(std::get<wire::RoomState>(sent.back()).second_mask, 0b1);
    h.core.member_joined(5, h.now);
    sent = h.hop();
    EXPECT_EQ(std::get<wire::RoomState>(sent.back()).second_mask, 0b100001);
    h.core.member_left(5);
    sent = h.hop();
    EXPECT_EQ(std::get<wire::RoomState>(sent.back()).second_mask, 0b1);
    EXPECT_FALSE(h.core.slot(5).rejoin_allowed);
    h.core.on_message(5, mic_frame(0, 160, -20.0f, true), h.now);
    EXPECT_FALSE(h.core.slot(5).connected) << "a member that left must join again";
}

}  // namespace
}  // namespace room::host
