// The device layer's loop (see audio_io/testing/path_loop.hpp) for ten
// seconds. What it judges holds on a busy machine too: hops keep their rate,
// nothing is lost or allocated, and the loop's latency does not move. How
// close it comes to what the path and the server report, and how much silence
// a busy machine makes the device play, are figures of the path_loop_probe
// and engine_server_probe benchmarks; here they are printed, with the load.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "audio_io/device.hpp"
#include "audio_io/path.hpp"
#include "audio_io/testing/path_loop.hpp"
#include "audio_io/testing/pulse_server.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using audio_io::device::Direction;

constexpr std::size_t kHop = 480;

TEST(PathLoop, PlaysAndCapturesHopsOnTimeWithASteadyLatency) {
    if (audio_io::testing::pipewire_by_default())
        GTEST_SKIP() << "pipewire-pulse gives a remapped source no rate of its own (the loop needs 44.1 kHz)";
    audio_io::testing::PulseServer server;
    const auto run = audio_io::testing::run_path_loop(server, 10s);
    std::printf("%s\n", run.summary().c_str());

    // Hops on time: a hundred a second with no drift, each woken by the
    // capture callback (not by the park's time-out).
    ASSERT_GT(run.hops, 900u);
    EXPECT_NEAR(run.ms_per_hop, 10.0, 0.1);
    EXPECT_GT(run.wakeups, 20 * run.timeouts) << run.wakeups << " wake-ups, " << run.timeouts << " time-outs";
    // Nothing lost (however long a stall, the half-second rings held it),
    // nothing allocated per hop.
    EXPECT_EQ(run.input_dropped, 0u);
    EXPECT_EQ(run.input_xruns, 0u);
    EXPECT_EQ(run.output_dropped, 0u);
    EXPECT_EQ(run.allocations, 0u);

    ASSERT_GE(run.lags.size(), 5u);
    // A burst cannot come back before it has passed the playback ring's fill
    // (which swings by one device request of 10 ms) and the capture
    // converter, whatever the server holds besides.
    const double path_floor = run.path_latency_samples + 64.0 * 48000.0 / 44100.0 - 480.0;
    for (double lag : run.lags) EXPECT_GE(lag, path_floor);
    // An underrun at the server shifts the loop's latency by as much as the
    // server played of its own accord, which nothing here counts; the drift
    // loop then pulls it back over many seconds.
    if (run.server_underruns > 0) {
        std::printf("the server ran short: the latency's steadiness is not judged\n");
        return;
    }
    // The drift loop holds the fill, and so the latency, within a few dozen
    // samples; but the sink takes whole requests of 10 ms out of the ring, so
    // a burst waits there for up to one request more depending on where it
    // lands between two, and the hops' phase against the requests wanders
    // as the two clocks do (seen on an idle machine: 2.5 ms from the mean).
    // Silence played meanwhile delays everything after it.
    const double shifted = static_cast<double>(run.silence);
    // A hop that woke late by the worst delay seen lands that much later.
    const double spread = 480.0 + run.worst_wake_ms * 48.0;
    const double mean = run.mean_lag();
    for (double lag : run.lags) EXPECT_NEAR(lag, mean, spread + shifted);
}

}  // namespace

TEST(PathOpening, GivesIndependentPathsAndPassesA48kHzDeviceThrough) {
    if (audio_io::testing::pipewire_by_default())
        GTEST_SKIP() << "pipewire-pulse gives a remapped source no rate of its own (the test needs 44.1 kHz)";
    audio_io::testing::PulseServer server;
    server.load_null_sink({.name = "speakers", .description = "Desk Speakers"});
    server.load_remap_source({.name = "mic", .description = "Studio Mic", .master = "speakers.monitor"});
    server.load_remap_source({.name = "mic44",
                              .description = "Old Mic",
                              .master = "speakers.monitor",
                              .channels = 1,
                              .rate = 44100});
    auto find = [](Direction d, const char* id) {
        auto found = audio_io::device::find_device_on(audio_io::host::AudioHost::Auto, d, id);
        if (!found) throw std::runtime_error(found.error().message());
        return std::move(*found);
    };
    const audio_io::InputConfig config{.frame_size = kHop, .ring_ms = 100.0f};
    const auto mic = find(Direction::Input, "pulseaudio:mic");
    auto a = audio_io::open_input(mic, config);
    auto b = audio_io::open_input(mic, config);
    auto old = audio_io::open_input(find(Direction::Input, "pulseaudio:mic44"), config);
    ASSERT_TRUE(a && b && old);
    EXPECT_TRUE(a->converter.bypass());
    EXPECT_FALSE(old->converter.bypass());
    EXPECT_EQ(a->stream.info().sample_rate, 48000u);
    EXPECT_EQ(a->stream.info().channels, 2u);
    EXPECT_NE(a->stream.stats(), b->stream.stats());
    EXPECT_EQ(a->stream.stats(), a->converter.stats());
    EXPECT_EQ(a->stream.stats()->ring_capacity.load(), 4800u);

    const auto speakers = find(Direction::Output, "pulseaudio:speakers");
    auto out = audio_io::open_output(
        speakers, audio_io::OutputConfig{
                      .frame_size = kHop,
                      .drift = {.bandwidth_hz = 0.05, .damping = 1.0, .smoothing_s = 0.2, .max_ppm = 1000.0},
                      .ring_ms = 10.0f,
                      .target_fill_ms = 20.0f});
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(),
              "invalid configuration: playback ring of 480 samples is too small for a 960-sample target fill "
              "(need at "
              "least 2900)");
    // Nothing was left connected for the refused path.
    EXPECT_EQ(server.pactl({"list", "short", "sink-inputs"}), "");
}

TEST(PathOpening, TakesTheDevicesFormatAsTheServerGivesItWhenOpening) {
    audio_io::testing::PulseServer server;
    const auto first = server.load_null_sink({.name = "speakers", .description = "Desk Speakers"});
    auto listed = audio_io::device::find_device_on(audio_io::host::AudioHost::Auto, Direction::Output,
                                                   "pulseaudio:speakers");
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->info.default_format->sample_rate, 48000u);
    const audio_io::OutputConfig config{
        .frame_size = kHop,
        .drift = {.bandwidth_hz = 0.05, .damping = 1.0, .smoothing_s = 0.2, .max_ppm = 1000.0},
        .ring_ms = 200.0f,
        .target_fill_ms = 20.0f};

    // The same sink comes back at another rate after the listing.
    server.unload_module(first);
    const auto second = server.load_null_sink(
        {.name = "speakers", .description = "Desk Speakers", .rate = 44100, .channels = 1});
    auto out = audio_io::open_output(*listed, config);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    // On PipeWire the host is PipeWire's own, whose streams are all 48 kHz.
    const std::uint32_t rate = server.pipewire() ? 48000u : 44100u;
    EXPECT_EQ(out->stream.info().sample_rate, rate);
    EXPECT_EQ(out->stream.info().channels, 1u);
    EXPECT_EQ(out->converter.device_rate(), rate);

    // A device gone since the listing is a backend error.
    server.unload_module(second);
    auto gone = audio_io::open_output(*listed, config);
    ASSERT_FALSE(gone.has_value());
    EXPECT_THAT(gone.error().message(),
                ::testing::StartsWith("audio backend error: could not read the sink speakers: "));
}

// A server may hand a fragment over in several pieces (where its memory
// blocks end; a resampled player makes odd ones), some of a few frames: the
// capture callback counts what arrived in one wake-up, so that its length is
// a real buffering figure.
TEST(PathOpening, ACaptureCallbackIsWhatTheServerDeliversInOneWakeUp) {
    audio_io::testing::PulseServer server;
    server.load_null_sink({.name = "speakers", .description = "Desk Speakers"});
    server.load_remap_source(
        {.name = "mic", .description = "Studio Mic", .master = "speakers.monitor", .channels = 1});
    auto player = server.run_async({"sh", "-c",
                                    "pacat -d speakers --raw --format=s16le --rate=22050 --channels=1 "
                                    "--latency-msec=10 </dev/zero"});
    auto mic =
        audio_io::device::find_device_on(audio_io::host::AudioHost::Auto, Direction::Input, "pulseaudio:mic");
    ASSERT_TRUE(mic.has_value());
    const audio_io::InputConfig config{
        .buffer = audio_io::BufferRequest::fixed(256), .frame_size = kHop, .ring_ms = 500.0f};
    auto in = audio_io::open_input(*mic, config);
    ASSERT_TRUE(in.has_value()) << in.error().message();
    const auto stats = in->stream.stats();
    ASSERT_TRUE(in->stream.start().has_value());
    std::vector<float> frame(kHop);
    // An idle sink starts late: measure two seconds from the first hop on.
    const auto give_up = Clock::now() + 5s;
    while (!in->converter.next_frame(frame) && Clock::now() < give_up) std::this_thread::sleep_for(5ms);
    const std::uint64_t callbacks_before = stats->callbacks.load();
    std::size_t frames = 0;
    const auto end = Clock::now() + 2s;
    while (Clock::now() < end) {
        while (in->converter.next_frame(frame)) frames += kHop;
        std::this_thread::sleep_for(5ms);
    }
    const std::uint64_t callbacks = stats->callbacks.load() - callbacks_before;
    ASSERT_GT(frames, 48000u) << "the microphone delivered too little";
    // Pieces of 1 to 5 frames beside blocks of a hundred or so would make this about 40.
    EXPECT_GE(static_cast<double>(frames) / static_cast<double>(callbacks), 96.0)
        << frames << " frames in " << callbacks << " callbacks";
}
