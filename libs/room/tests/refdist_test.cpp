/*
 * Pushes playback frames through a ReferenceDistributor and checks both results of each push: the
 * returned message with 16-bit samples, and the host's own copy, delayed by the lead. The message
 * carries the floor, mode and mask given to push, plus a running sequence number and timestamp.
 */
#include "room/refdist.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace room::refdist {
namespace {

TEST(ReferenceDistributor, MessagesCarryAtMost480SaturatedSamplesAndCount) {
    ReferenceDistributor d(48000, 480, 0.0f);
    std::vector<float> playback(600, 0.25f), delayed(600);
    playback[0] = 1.0f;
    playback[1] = -1.0f;
    playback[2] = 2.0f;
    playback[3] = 0.5f / 32768.0f;  // half a step rounds away from zero
    playback[4] = -0.5f / 32768.0f;
    const auto first = d.push(playback, 7, 2, 0b101, delayed);
    EXPECT_EQ(first.pcm.count, 480);
    // Samples are scaled by 32768 and clamped: 1.0 would be 32768 and is cut to 32767, while -1.0
    // fits exactly.
    EXPECT_EQ(first.pcm.samples[0], 32767);
    EXPECT_EQ(first.pcm.samples[1], -32768);
    EXPECT_EQ(first.pcm.samples[2], 32767);
    EXPECT_EQ(first.pcm.samples[3], 1);
    EXPECT_EQ(first.pcm.samples[4], -1);
    EXPECT_EQ(first.pcm.samples[5], 8192);
    EXPECT_EQ(first.floor, 7);
    EXPECT_EQ(first.mode, wire::RoomMode::SpeakerTiles);
    EXPECT_EQ(first.node_mask, 0b101);
    EXPECT_EQ(delayed, playback) << "no lead: the host plays the frame as it is";
    const auto second = d.push(playback, 7, 1, 0, delayed);
    EXPECT_EQ(second.sequence, first.sequence + 1);
    // The timestamp moves by the 480 samples carried, although 600 were pushed.
    EXPECT_EQ(second.timestamp, first.timestamp + 480);
}

TEST(ReferenceDistributor, TheHostsCopyLagsByTheLead) {
    ReferenceDistributor d(16000, 160, 40.0f);
    // 40 ms at 16000 Hz is 640 samples, or four frames of 160.
    ASSERT_EQ(d.delay(), 640u);
    ASSERT_EQ(d.capacity(), 8000u);
    std::vector<float> in(160), out(160), played;
    for (int frame = 0; frame < 10; ++frame) {
        // The ramp starts at 1, so the first real sample differs from the zeros the line begins
        // with.
        for (int i = 0; i < 160; ++i) in[i] = static_cast<float>(frame * 160 + i + 1);
        d.push(in, 0, 1, 0, out);
        played.insert(played.end(), out.begin(), out.end());
    }
    for (std::size_t i = 0; i < played.size(); ++i) {
        EXPECT_EQ(played[i], i < 640 ? 0.0f : static_cast<float>(i - 640 + 1)) << i;
    }
    // A new delay empties the line; one beyond the capacity is cut to it.
    d.set_delay(9000);
    EXPECT_EQ(d.delay(), 8000u);
    d.push(in, 0, 1, 0, out);
    EXPECT_EQ(out[0], 0.0f);
}

}  // namespace
}  // namespace room::refdist
