// Simulated devices on their own: the paths they build, the one-shot and
// reopenable openers, and the device ends that driving threads use.
#include <gtest/gtest.h>

#include <vector>

#include "audio_engine/engine.hpp"
#include "audio_engine/sim.hpp"
#include "support.hpp"

namespace {

using namespace engine_test;
using audio_engine::devices::DevicePick;

// Builds simulated devices from a config and checks what they hand over, with no processing thread
// running. A build gives a setup or a start-up error, an opener gives the setup out, and the tests
// move samples by hand through the microphone and output ends. Those ends share one device record
// with the reopenable opener, so they carry audio only after an open.
struct FillCase {
    std::uint32_t output_buffer_frames;
    std::optional<float> configured;
    float target_ms;
};

class SimTargetFill : public testing::TestWithParam<FillCase> {};

TEST_P(SimTargetFill, ComesFromTheOutputBufferUnlessConfigured) {
    auto config = sim_config();
    config.output_buffer_frames = GetParam().output_buffer_frames;
    config.engine.output_target_fill_ms = GetParam().configured;
    auto built = audio_engine::sim::build(config, 480);
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_NEAR(built->setup.target_fill_ms, GetParam().target_ms, 1e-3);
    EXPECT_EQ(built->setup.input_info.name, "simulated input");
    EXPECT_EQ(built->setup.output_info.name, "simulated output");
    EXPECT_EQ(built->setup.output_info.buffer, GetParam().output_buffer_frames);
    EXPECT_FALSE(built->setup.streams.has_value());
}

// Without a setting, the expected fill is the buffer's duration at 48 kHz plus 3 ms, but at least
// 5 ms: 128 frames last 2.667 ms and give 5.667, while 64 frames would give 4.333 and are raised
// to 5. In the last row the configured 20 ms wins over the buffer.
INSTANTIATE_TEST_SUITE_P(Buffers, SimTargetFill,
                         testing::Values(FillCase{128, std::nullopt, 5.667f},
                                         FillCase{64, std::nullopt, 5.0f},
                                         FillCase{512, std::nullopt, 13.667f}, FillCase{128, 20.0f, 20.0f}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(SimBuild, AFormatTheConvertersCannotTakeIsAStartupError) {
    auto config = sim_config();
    // A zero rate must come back as an error value from the build, before there is a setup to
    // open.
    config.output_rate = 0;
    auto built = audio_engine::sim::build(config, 480);
    ASSERT_FALSE(built);
    EXPECT_TRUE(built.error().message().starts_with("engine start-up failed: ")) << built.error().message();
}

TEST(OneShot, OpensOnceAndCannotReopen) {
    auto built = audio_engine::sim::build(sim_config(), 480);
    ASSERT_TRUE(built);
    audio_engine::devices::OneShot opener(std::move(built->setup));
    EXPECT_FALSE(opener.can_reopen());
    EXPECT_TRUE(opener.open(480, DevicePick::Configured, DevicePick::Configured));
    // The first open used up the only setup, so this one fails although it asks for different
    // picks.
    auto again = opener.open(480, DevicePick::OriginalOnly, DevicePick::OriginalOnly);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "engine start-up failed: simulated devices cannot be reopened");
}

TEST(SimOpener, EachOpenAttachesNewDeviceEnds) {
    audio_engine::sim::SimDevices devices;
    audio_engine::sim::SimCapture mic(devices);
    audio_engine::sim::SimPlayback out(devices);
    std::vector<float> block(480, 0.5f);
    // With nothing opened yet, push and fill both report false, and fill still overwrites the
    // block with silence; the block starts at 0.5 so that this shows.
    EXPECT_FALSE(mic.push(block));
    EXPECT_FALSE(out.fill(block));
    EXPECT_EQ(block, std::vector<float>(480, 0.0f));

    audio_engine::sim::SimOpener opener(sim_config(), devices);
    EXPECT_TRUE(opener.can_reopen());
    auto first = opener.open(480, DevicePick::Configured, DevicePick::Configured);
    ASSERT_TRUE(first);
    std::vector<float> tone(480, 0.25f);
    EXPECT_TRUE(mic.push(tone));
    std::vector<float> hop(480);
    EXPECT_TRUE(first->input.next_frame(hop));

    auto second = opener.open(480, DevicePick::OriginalOnly, DevicePick::OriginalOnly);
    ASSERT_TRUE(second);
    // The microphone end was made before either open and is not rebuilt, so it has to find the
    // newest ring through the shared devices.
    EXPECT_TRUE(mic.push(tone));
    EXPECT_FALSE(first->input.next_frame(hop));  // the old ring receives nothing more
    EXPECT_TRUE(second->input.next_frame(hop));
    EXPECT_TRUE(opener.take_notes().empty());
}

// The default output's name comes from the shared devices; with nullopt there is no name, yet a
// backend is still wired.
TEST(SimWiring, TheDefaultOutputIsKnownOnlyWithSharedDevices) {
    auto capture = std::make_shared<system_audio_capture::backend::SimulatedCapture>();
    auto alone = audio_engine::engine::Engine::sim_wiring(sim_config(), capture, std::nullopt);
    EXPECT_EQ(alone.default_output_name(), std::nullopt);
    EXPECT_TRUE(alone.backend);
    audio_engine::sim::SimDevices devices;
    auto shared = audio_engine::engine::Engine::sim_wiring(sim_config(), devices.reference(), devices);
    EXPECT_EQ(shared.default_output_name(), "simulated default output");
}

}  // namespace
