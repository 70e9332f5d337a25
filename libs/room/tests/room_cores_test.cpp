/*
 * Runs a host core and two member cores together in a CoreRoom and checks what they exchange and
 * play. Voices and the far end are tones of known frequency, so tone_amplitude can tell who is
 * heard in a mix. Time moves only through hop(), and a message sent in one hop reaches the other
 * side in a later one, which explains most of the expected hop counts. Node 0 is the host;
 * members[m] is node m + 1, while voices, slots and to_host are indexed by node.
 */
#include <gtest/gtest.h>

#include <vector>

#include "support/core_room.hpp"
#include "vlmx/testing/alloc_counter.hpp"

namespace room::test {
namespace {

constexpr std::uint32_t kRate = 16000;

TEST(RoomCores, SingleAudioMixesEveryMicrophoneAndPlaysOnlyTheCallToTheMembers) {
    CoreRoom room;
    room.join(1);
    room.join(2);
    room.voices[0].talking = room.voices[1].talking = room.voices[2].talking = true;
    for (int i = 0; i < 200; ++i) room.hop();
    // Bit n stands for node n: the host's own microphone and both members are heard.
    EXPECT_EQ(room.host.heard_mask(), 0b111);
    // Towards the call: each microphone at its automix gain, about a third each.
    for (int node = 0; node < 3; ++node) {
        const double a = tone_amplitude(room.room_out, room.voices[node].freq, kRate);
        EXPECT_NEAR(a, 0.1 * room.host.automix().gain(node), 0.01) << node;
        // 0.577 is the square root of 1/3, so three equal voices share the power evenly. In
        // decibels that is 20 * log10(0.577) = -4.77, the value telemetry must show below, and a
        // 0.1 tone leaves at about 0.058.
        EXPECT_NEAR(room.host.automix().gain(node), 0.577, 0.01) << node;
    }
    // Towards the members: the call's audio alone, no microphone of the room.
    for (std::size_t m = 0; m < 2; ++m) {
        const auto& heard = room.member_playback[m];
        EXPECT_NEAR(tone_amplitude(heard, room.far_end.freq, kRate), 0.2, 0.01) << m;
        for (int node = 0; node < 3; ++node) {
            EXPECT_LT(tone_amplitude(heard, room.voices[node].freq, kRate), 1e-3)
                << m << " hears node " << node;
        }
        EXPECT_EQ(room.members[m].node_id(), m + 1);
        EXPECT_EQ(room.members[m].connected_mask(), 0b111);
    }
    for (float s : room.member_out)
        EXPECT_EQ(s, 0.0f) << "members stay silent towards the call in single audio";

    const auto t = room.host.telemetry();
    EXPECT_EQ(t.mode, host::kSingleAudio);
    for (int node = 0; node < 3; ++node) {
        EXPECT_TRUE(t.nodes[node].connected) << node;
        EXPECT_TRUE(t.nodes[node].in_mask) << node;
        EXPECT_NEAR(t.nodes[node].automix_gain_db, -4.77f, 0.2f) << node;
    }
    EXPECT_FALSE(t.nodes[3].connected);
    // 200 hops have run; the bound of 150 leaves slack for the start, while the next check allows
    // no loss at all.
    EXPECT_GT(t.nodes[1].stats.received, 150u);
    EXPECT_EQ(t.nodes[1].stats.lost + t.nodes[1].stats.underruns, 0u);
    EXPECT_NEAR(t.nodes[1].depth_ms, 20.0f, 10.0f);
}

TEST(RoomCores, TheRoomStateGoesOutThreeTimesAfterAChangeAndThenEveryTwentiethHop) {
    CoreRoom room;
    for (int i = 0; i < 5; ++i) room.hop();
    std::vector<std::uint64_t> sent;
    room.join(1);
    for (int i = 0; i < 45; ++i) {
        room.hop();
        if (room.states_this_hop > 0) sent.push_back(room.host.hops());
        EXPECT_LE(room.states_this_hop, 1);
    }
    // The join comes after hop 5, so the change is announced on hops 6, 7 and 8; 20 and 40 are the
    // periodic sends, which follow the hop counter and not the time of the last change.
    EXPECT_EQ(sent, (std::vector<std::uint64_t>{6, 7, 8, 20, 40}));
    EXPECT_EQ(room.last_state.second_mask, 0b011);
    // A mode change: three more, with both masks emptied and the floor state moved on.
    const std::uint8_t floor_before = room.host.floor_state();
    room.host.set_mode(host::kSpeakerTiles);
    sent.clear();
    for (int i = 0; i < 4; ++i) {
        room.hop();
        if (room.states_this_hop > 0) sent.push_back(room.host.hops());
    }
    // The mode is set after hop 50, so hops 51 to 53 carry it and hop 54 is quiet.
    EXPECT_EQ(sent, (std::vector<std::uint64_t>{51, 52, 53}));
    EXPECT_EQ(room.last_state.mode, wire::RoomMode::SpeakerTiles);
    // The floor state is a byte that wraps. Without the cast the sum would be an int, and 255 + 1
    // would be compared as 256 instead of 0.
    EXPECT_EQ(room.host.floor_state(), static_cast<std::uint8_t>(floor_before + 1));
    EXPECT_EQ(room.members[0].mode(), host::kSpeakerTiles) << "the member follows the host's mode";
    // Setting the same mode again changes nothing.
    room.host.set_mode(host::kSpeakerTiles);
    // This is hop 55, away from any multiple of 20, so a state sent here could only come from the
    // repeated set_mode.
    room.hop();
    EXPECT_EQ(room.states_this_hop, 0);
}

TEST(RoomCores, SpeakerTilesHandsTheFloorFromOneMemberToTheOther) {
    CoreRoom room(2, host::kSpeakerTiles);
    room.join(1);
    room.join(2);
    for (int i = 0; i < 50; ++i) room.hop();
    EXPECT_EQ(room.host.floor_mask(), 0);

    // Looks at the first message queued from a node: true for an audio frame flagged gate open,
    // false for an empty queue or a MicMeta. The order of the tests matters, as q[0] needs a
    // non-empty queue and std::get throws on the wrong alternative.
    const auto sends_open_frames = [&](std::size_t node) {
        const auto& q = room.to_host[node];
        return !q.empty() && std::holds_alternative<wire::MicFrame>(q[0]) &&
               (std::get<wire::MicFrame>(q[0]).flags.bits & wire::kFlagGateOpen) != 0;
    };
    room.voices[1].talking = true;
    // -1 means the floor never opened; otherwise this is the number of hops since the voice began,
    // counted from 1.
    int opened_after = -1;
    for (int i = 0; i < 20 && opened_after < 0; ++i) {
        room.hop();
        if (room.host.floor_mask() == 0b010) opened_after = i + 1;
    }
    // Frames of the first talking hop reach the host a hop later: it opens on the third of them.
    EXPECT_EQ(opened_after, 4);
    // Two more hops let the host's decision reach member 1 and its open frames appear in the
    // queue.
    room.hop();
    room.hop();
    EXPECT_TRUE(room.members[0].gate_open());
    EXPECT_TRUE(sends_open_frames(1));
    EXPECT_FALSE(room.members[1].gate_open());
    // Without the floor a member sends MicMeta in place of audio frames.
    EXPECT_TRUE(std::holds_alternative<wire::MicMeta>(room.to_host[2][0]));

    room.voices[1].talking = false;
    room.voices[2].talking = true;
    // The handover passes through an overlap: both counts the hops with members 1 and 2 open
    // together, and handed_after marks the first hop with member 2 alone.
    int both = 0, handed_after = -1;
    for (int i = 0; i < 100 && handed_after < 0; ++i) {
        room.hop();
        if (room.host.floor_mask() == 0b110) ++both;
        if (room.host.floor_mask() == 0b100) handed_after = i + 1;
    }
    ASSERT_GT(handed_after, 0) << "the floor never went to member 2 alone";
    EXPECT_GT(both, 0) << "member 2 opens before member 1's hold runs out";
    for (int i = 0; i < 3; ++i) room.hop();
    EXPECT_FALSE(room.members[0].gate_open());
    EXPECT_TRUE(room.members[1].gate_open());
    EXPECT_TRUE(sends_open_frames(2));
    // The host's own output stays closed: node 0 never held the floor.
    for (float s : room.room_out) EXPECT_EQ(s, 0.0f);
}

TEST(RoomCores, AMemberThatFallsSilentTimesOutAndRejoinsWithItsNextMessage) {
    CoreRoom room;
    room.join(1);
    room.join(2);
    room.voices[2].talking = true;
    for (int i = 0; i < 50; ++i) room.hop();
    ASSERT_TRUE(room.host.slot(2).connected);

    room.linked[2] = false;  // its messages are lost from here on
    // Read once the link is cut, so it stays the time of the last message that got through.
    const std::uint64_t last_heard = room.host.slot(2).last_heard_us;
    int hops = 0;
    // The limit of 300 hops ends the test with a failure, not a hang, if the timeout never comes.
    while (room.host.slot(2).connected && hops < 300) {
        room.hop();
        ++hops;
    }
    ASSERT_FALSE(room.host.slot(2).connected);
    // This permission lets the slot reconnect on a plain message later on; the test does not call
    // join again.
    EXPECT_TRUE(room.host.slot(2).rejoin_allowed);
    // The timeout is 1.5 s of silence, and the drop must show within 10 ms after it.
    EXPECT_GT(room.now - last_heard, 1'500'000u);
    EXPECT_LE(room.now - last_heard, 1'510'000u);
    EXPECT_EQ(room.host.slot(2).last_pull, 0);
    EXPECT_FALSE(room.host.automix().active(2));
    EXPECT_LT(tone_amplitude(room.room_out, room.voices[2].freq, kRate), 1e-3);
    while (room.host.hops() % 20 != 0) room.hop();
    // The hop counter now stands at a multiple of 20, so the periodic state has just gone out
    // without node 2. It also means that none falls in the next five hops, and the three states
    // counted there belong to the rejoin alone.
    EXPECT_EQ(room.last_state.second_mask, 0b011);

    room.linked[2] = true;
    std::vector<int> states;
    for (int i = 0; i < 5; ++i) {
        room.hop();
        states.push_back(room.states_this_hop);
    }
    EXPECT_TRUE(room.host.slot(2).connected);
    // What it sent while cut off is lost, so its first message arrives a hop later.
    EXPECT_EQ(states, (std::vector<int>{0, 1, 1, 1, 0}));
    EXPECT_EQ(room.last_state.second_mask, 0b111);
    for (int i = 0; i < 50; ++i) room.hop();
    EXPECT_GT(tone_amplitude(room.room_out, room.voices[2].freq, kRate), 0.05) << "heard again";
}

TEST(RoomCores, NeitherCoreAllocatesPerHop) {
    for (const std::uint8_t mode : {host::kSingleAudio, host::kSpeakerTiles}) {
        CoreRoom room(2, mode);
        room.join(1);
        room.join(2);
        room.voices[1].talking = true;
        for (int i = 0; i < 300; ++i) room.hop();
        // Counting starts after 300 hops, so joining and start-up growth are left out.
        vlmx::testing::AllocationScope scope;
        for (int i = 0; i < 2000; ++i) {
            if (i % 200 == 0) {
                // Voice 1 talks and voice 2 is silent at first, so flipping both every 200 hops
                // makes them take turns, and the counted run includes floor handovers.
                room.voices[1].talking = !room.voices[1].talking;
                room.voices[2].talking = !room.voices[2].talking;
            }
            room.hop();
            if (i % 10 == 0) {
                (void)room.host.telemetry();
                (void)room.members[0].stats();
            }
        }
        // The cast prints the mode as a number; a std::uint8_t would be streamed as a character.
        EXPECT_EQ(scope.count(), 0u) << int(mode);
    }
}

}  // namespace
}  // namespace room::test
