/*
 * Gives an external microphone chain constant raw and reference frames and checks that it marks
 * echo only when playback is audible and the processed level has dropped far enough.
 */
#include "room/chain.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace room::chain {
namespace {

TEST(MicChain, MarksAFrameThePipelineCutByMoreThanSixDecibelsWhileTheRoomPlays) {
    struct Case {
        const char* name;
        float reference_rms;
        float processed_level_db;  // the raw microphone sits at -20 dB
        bool echo;
    };
    // The raw 0.1 is -20 dB, so -30 dB is a cut of 10 dB and -23 dB one of 3 dB. The last case is
    // cut by 40 dB, yet its playback is too quiet to count.
    const Case cases[] = {
        {"playing, cut by 10 dB", 0.01f, -30.0f, true},
        {"playing, cut by 3 dB", 0.01f, -23.0f, false},
        {"silent playback is never echo", 0.0001f, -60.0f, false},  // reference at -80 dB
    };
    for (const Case& c : cases) {
        config::RoomConfig config;
        config.sample_rate = 16000;
        MicChain chain = MicChain::external(config);
        const std::vector<float> raw(160, 0.1f), reference(160, c.reference_rms);
        features::Features f;
        for (int i = 0; i < 3; ++i) {
            // Built anew in each pass, so an earlier mark in f cannot carry over.
            f = features::Features{c.processed_level_db, -70.0f, 0.0f, true, false};
            chain.mark_echo(raw, reference, f);
        }
        EXPECT_EQ(f.echo, c.echo) << c.name;
        EXPECT_EQ(chain.erle_db(), 0.0f) << "an external chain has no canceller";
    }
}

}  // namespace
}  // namespace room::chain
