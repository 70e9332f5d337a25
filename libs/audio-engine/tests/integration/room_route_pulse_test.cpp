// The room playback route on a private sound server with the speaker pair
// of the setup script; the test's own thread plays the processing thread.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "audio_engine/room/route.hpp"
#include "audio_io/testing/pulse_server.hpp"

namespace {

using namespace audio_engine::room::route;
using audio_io::testing::PulseServer;
using namespace std::chrono_literals;

const std::string kScript = std::string(VLMX_SOURCE_DIR) + "/platform/linux/setup-virtual-mic.sh";

// The condition is tested before the clock, so it runs at least once even with a zero limit, and a
// true result counts however late it comes.
template <typename F>
bool eventually(F condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A missing or empty file gives 0, so a recording that failed shows up as a failed comparison. A
// cut-off last sample makes the read fail and is ignored.
float file_peak(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    float x = 0.0f, peak = 0.0f;
    while (in.read(reinterpret_cast<char*>(&x), sizeof x)) peak = std::max(peak, std::abs(x));
    return peak;
}

// On the test server; `speaker` null: the default output.
std::unique_ptr<RealRoute> real_route(const char* speaker = nullptr) {
    auto route = std::make_unique<RealRoute>();
    route->host = audio_io::host::AudioHost::PulseAudio;
    // Left untouched when null, so that the route has to resolve the server's default by itself;
    // the test that refuses a default speaker depends on that.
    if (speaker) route->speaker_device = speaker;
    return route;
}

// Runs hops at the real-time pace and counts those that carried meeting audio.
class FakeProcessingThread {
public:
    // The thread starts inside the constructor and keeps a reference to the feed, so the feed must
    // outlive this object.
    explicit FakeProcessingThread(RouteFeed& feed)
        : thread_([this, &feed] {
              std::vector<float> hop(480);
              auto next = std::chrono::steady_clock::now();
              while (!stop_.load()) {
                  feed.maintain();
                  feed.pull_playback(hop);
                  float peak = 0.0f;
                  for (float x : hop) peak = std::max(peak, std::abs(x));
                  // At 48 kHz a hop holds 4.4 periods of the 440 Hz tone, so a hop filled with the
                  // tone of 0.3 passes this bar, while silence stays at 0.
                  if (peak > 0.05f) ++audible_;
                  // The pulled hop goes straight back out, so the meeting tone itself is what the
                  // loudspeaker should play; the peak check on the recording relies on this.
                  feed.push_speaker(hop);
                  // The wake-up time advances by a fixed 10 ms, the length of 480 samples at 48
                  // kHz, and not from the end of the work: a late hop is caught up and the pace
                  // does not drift.
                  next += 10ms;
                  std::this_thread::sleep_until(next);
              }
          }) {}
    ~FakeProcessingThread() {
        stop_.store(true);
        thread_.join();
    }
    int audible() const { return audible_.load(); }

private:
    // Members are built in the order of declaration: the flag and the counter must stand before
    // the thread, which uses them as soon as it starts.
    std::atomic<bool> stop_{false};
    std::atomic<int> audible_{0};
    std::thread thread_;
};

}  // namespace

TEST(RoomRoutePulse, RefusesAVellumixDeviceAsTheLoudspeakerEvenAsTheDefault) {
    PulseServer server;
    server.load_null_sink({.name = "room", .description = "Room Speaker"});
    server.run({kScript, "--speaker"});
    // With the virtual speaker as the default, a route without a named speaker ends up on it and
    // must be refused as well.
    server.set_default_sink("com.vellumix.spk");
    EXPECT_EQ(
        real_route()->open(480).error(),
        "The speaker for the room playback is \"Vellumix Speaker\", a Vellumix device. Choose a real speaker "
        "or headphones, or the meeting audio would loop.");
    EXPECT_THAT(real_route("pulseaudio:vellumix")->open(480).error(),
                testing::HasSubstr("\"Vellumix Output\""));
    // A blank meeting device falls back to the speaker return's id.
    auto route = real_route("Room Speaker");
    route->meeting_device = "   ";
    auto opened = route->open(480);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ(opened->meeting_name, "Vellumix Speaker Return");
    EXPECT_EQ(opened->speaker_name, "Room Speaker");

    // The pair is removed while the opened route is still held; a new route then looks for the
    // return device and fails with the advice to make the pair.
    server.run({kScript, "--remove"});
    EXPECT_EQ(real_route("Room Speaker")->open(480).error(),
              "The meeting-audio device (\"Vellumix Speaker Return\") was not found. Make the speaker pair "
              "(setup-virtual-mic.sh --speaker) to use speaker tiles.");
}

TEST(RoomRoutePulse, OpensPlaysAndRecoversWhenTheSpeakerPairComesBack) {
    PulseServer server;
    server.load_null_sink({.name = "room", .description = "Room Speaker", .channels = 1});
    server.set_default_sink("room");
    server.run({kScript, "--speaker"});
    const auto tone = server.folder() / "tone.wav";
    server.run({"sox", "-n", "-r", "48000", "-c", "1", "-b", "16", tone.string(), "synth", "30", "sine",
                "440", "vol", "0.3"});
    auto player = server.run_async({"paplay", "--latency-msec=10", "-d", "com.vellumix.spk", tone.string()});

    auto ctl = std::make_shared<RouteCtl>();
    auto rings = make_route_rings();
    // Feed and helper share the two rings and the control block: the feed is used by the
    // processing thread, while the helper is given the route to open.
    RouteFeed feed(rings.to_dsp, rings.back, ctl);
    auto helper = RouteHelper::spawn(ctl, real_route(), 480, rings.to_dsp, rings.back, [] { return false; });
    ASSERT_TRUE(helper.has_value());
    {
        FakeProcessingThread dsp(feed);
        helper->set_wanted(true);
        ASSERT_TRUE(eventually([&] { return !ctl->info().input.empty(); }, 5s))
            << ctl->info().error.value_or("");
        EXPECT_EQ(ctl->info(), (RouteInfo{"Vellumix Speaker Return", "Room Speaker", std::nullopt}));
        // More than 50 audible hops is over half a second of tone, so a short click at start-up
        // cannot pass for meeting audio.
        ASSERT_TRUE(eventually([&] { return dsp.audible() > 50; }, 8s)) << "no meeting audio arrived";

        // What the processing thread pushed reaches the loudspeaker.
        const auto played = server.folder() / "played.raw";
        {
            // The inner block ends the recorder's lifetime before the file is read.
            auto recorder =
                server.run_async({"parec", "-d", "room.monitor", "--raw", "--format=float32le",
                                  "--channels=1", "--rate=48000", "--latency-msec=20", played.string()});
            std::this_thread::sleep_for(1500ms);
        }
        EXPECT_GT(file_peak(played), 0.1f);

        // The pair goes away: the route closes and says why.
        player.stop();
        server.run({kScript, "--remove"});
        ASSERT_TRUE(eventually([&] { return ctl->info().input.empty(); }, 5s));
        EXPECT_TRUE(ctl->info().error.has_value());
        EXPECT_FALSE(ctl->in_dsp.load());  // the processing thread gave the converters back

        // It comes back: so does the route, with audio.
        server.run({kScript, "--speaker"});
        player = server.run_async({"paplay", "--latency-msec=10", "-d", "com.vellumix.spk", tone.string()});
        // The count runs on from the first opening, so the audio after recovery is measured
        // against this mark.
        const int before = dsp.audible();
        ASSERT_TRUE(eventually([&] { return ctl->info().input == "Vellumix Speaker Return"; }, 8s))
            << ctl->info().error.value_or("");
        EXPECT_EQ(ctl->info().error, std::nullopt);
        EXPECT_TRUE(eventually([&] { return dsp.audible() > before + 50; }, 8s))
            << "no meeting audio after recovery";
        // Switched off while hops still run, since the processing thread takes part in giving the
        // converters back.
        helper->set_wanted(false);
        ASSERT_TRUE(eventually([&] { return ctl->info().output.empty(); }, 3s));
    }
    // The fake processing thread has been joined at the end of the block above, so no hop uses the
    // feed while the helper shuts down.
    std::move(*helper).stop(2500ms);
}
