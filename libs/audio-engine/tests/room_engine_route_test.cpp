// A simulated engine hosting a room in speaker tiles: the meeting audio that
// comes back on the simulated speaker return is played on the simulated
// speaker, and single audio closes the route again.
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio_engine/engine.hpp"
#include "support.hpp"

namespace {

using namespace std::chrono_literals;
using audio_engine::engine::Engine;
using audio_engine::room::RoomEngineConfig;
namespace role = audio_engine::room::role;

TEST(EngineRoomRoute, SpeakerTilesPlaysTheMeetingAudioOnTheSpeakerUntilSingleAudio) {
    audio_engine::sim::SimDevices devices;
    auto config = engine_test::sim_config();
    // Port 0 on the loopback address leaves the choice of a free port to the system, so the test
    // does not depend on a fixed one.
    config.engine.room = RoomEngineConfig::with_role(
        "Desk", *room::secret::SocketAddress::parse("127.0.0.1:0"), role::Host{1, std::nullopt});
    auto engine = Engine::start_simulated_with(engine_test::make_pipeline(), config, devices);
    ASSERT_TRUE(engine) << engine.error().message();

    const audio_engine::sim::SimCapture mic(devices);
    const audio_engine::sim::SimPlayback output(devices);
    const audio_engine::sim::SimSpkRet spkret(devices);
    const audio_engine::sim::SimSpeaker speaker(devices);
    std::vector<float> silence(480, 0.0f), tone(480), played(480), out(480);
    std::size_t n = 0;
    // Plays all the devices for one hop: silence into the microphone, the tone into the speaker
    // return, then one hop out of each output.
    const auto hop = [&] {
        // The phase follows from n, so the tone runs on without a jump. At 48000 Hz a 300 Hz
        // period is 160 samples, so each hop holds exactly three.
        for (std::size_t k = 0; k < 480; ++k) {
            tone[k] = 0.4f * static_cast<float>(
                                 std::sin(2.0 * M_PI * 300.0 * static_cast<double>(n * 480 + k) / 48000.0));
        }
        ++n;
        (void)mic.push(silence);
        (void)spkret.push(tone);
        // 480 samples last 10 ms at 48 kHz. The sleep keeps the devices near real time and gives
        // the engine's threads time to work.
        std::this_thread::sleep_for(10ms);
        (void)output.fill(out);
        (void)speaker.fill(played);
    };
    bool reached = false;
    // The tone has an RMS of 0.4 / sqrt(2), about 0.28, so 0.1 tells it from silence. The route
    // opens in the background, hence up to 300 hops, at least three seconds.
    for (int i = 0; i < 300 && !reached; ++i) {
        hop();
        reached = engine_test::rms(played.data(), played.size()) > 0.1;
    }
    EXPECT_TRUE(reached) << "the meeting audio never reached the speaker";
    for (int i = 0; i < 30; ++i) hop();
    auto status = engine->status().room;
    ASSERT_TRUE(status && status->playback);
    EXPECT_TRUE(status->playback->routing);

    ASSERT_TRUE(engine->room_set_mode(false));
    // The condition runs a hop itself, because the devices must keep moving while the engine
    // changes mode.
    EXPECT_TRUE(engine_test::eventually([&] {
        hop();
        const auto room = engine->status().room;
        return room && !room->playback && room->mode == 0;
    }));
    EXPECT_TRUE(engine_test::eventually([&] { return !spkret.push(silence); })) << "the route closes";
}

}  // namespace
