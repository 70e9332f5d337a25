// A capture path and a playback path on a private PulseAudio server, joined
// into a loop: what the playback path plays into a null sink comes back
// through a 44.1 kHz source remapped from the sink's monitor. A processing
// thread turns every captured hop into one played hop for ten seconds, as
// the engine does, at a real-time priority as the engine's runs. What it
// judges holds on a busy machine too: hops keep their rate, nothing is lost
// or allocated, and the loop's latency is what the path reports. How much
// silence a busy machine makes the device play is a figure of the
// engine_server_probe benchmark; here it is printed, with the load.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "audio_io/device.hpp"
#include "audio_io/path.hpp"
#include "audio_io/testing/pulse_server.hpp"
#include "audio_io/testing/timing.hpp"
#include "audio_io/thread_handle.hpp"
#include "vlmx/testing/alloc_counter.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using audio_io::device::Direction;

constexpr std::size_t kHop = 480;
constexpr std::size_t kBurst = 480;
constexpr std::size_t kBurstEvery = 48000;  // one marker burst per second of output

// A fixed noise burst under a Hann window: sharp autocorrelation, no tone.
std::vector<float> marker_burst() {
    std::vector<float> b(kBurst);
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < kBurst; ++i) {
        state = state * 1664525u + 1013904223u;
        const double noise = static_cast<double>(state >> 8) / static_cast<double>(1u << 24) * 2.0 - 1.0;
        const double hann =
            0.5 - 0.5 * std::cos(2 * std::numbers::pi * (static_cast<double>(i) + 0.5) / kBurst);
        b[i] = static_cast<float>(0.5 * noise * hann);
    }
    return b;
}

// Sum of every "<label>: N usec" figure in pactl's listing.
double summed_usec(const std::string& listing, const std::string& label) {
    const std::regex re(label + ": (\\d+) usec");
    double total = 0;
    for (auto it = std::sregex_iterator(listing.begin(), listing.end(), re); it != std::sregex_iterator();
         ++it) {
        total += std::stod((*it)[1].str());
    }
    return total;
}

// How late an ordinary thread wakes from short sleeps while it runs. A
// machine that keeps ready threads waiting longer than the playback fill
// covers makes the device play silence whatever the path does.
class WakeProbe {
public:
    WakeProbe()
        : thread_([this] {
              while (!done_.load()) {
                  const auto before = Clock::now();
                  std::this_thread::sleep_for(2ms);
                  const double late =
                      std::chrono::duration<double, std::milli>(Clock::now() - before - 2ms).count();
                  worst_ms_.store(std::max(worst_ms_.load(), late));
              }
          }) {}
    ~WakeProbe() { stop(); }
    // Ends the probe; answers the longest delay seen, in ms.
    double stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        return worst_ms_.load();
    }

private:
    std::atomic<bool> done_{false};
    std::atomic<double> worst_ms_{0.0};
    std::thread thread_;
};

// Milliseconds per hop from a least-squares line through the hop times.
double ms_per_hop(const std::vector<Clock::time_point>& times, std::size_t from, std::size_t to) {
    double si = 0, st = 0, sii = 0, sit = 0;
    const double n = static_cast<double>(to - from);
    for (std::size_t i = from; i < to; ++i) {
        const double x = static_cast<double>(i);
        const double t = std::chrono::duration<double, std::milli>(times[i] - times[from]).count();
        si += x, st += t, sii += x * x, sit += x * t;
    }
    return (n * sit - si * st) / (n * sii - si * si);
}

TEST(PathLoop, PlaysAndCapturesHopsOnTimeWithTheReportedLatency) {
    if (audio_io::testing::pipewire_by_default())
        GTEST_SKIP() << "pipewire-pulse gives a remapped source no rate of its own (the loop needs 44.1 kHz)";
    const std::string load_before = audio_io::testing::load_average();
    audio_io::testing::PulseServer server;
    server.load_null_sink({.name = "speakers", .description = "Desk Speakers"});
    server.load_remap_source({.name = "mic",
                              .description = "Studio Mic",
                              .master = "speakers.monitor",
                              .channels = 1,
                              .rate = 44100});

    auto out_dev = audio_io::device::find_device_on(audio_io::host::AudioHost::Auto, Direction::Output,
                                                    "pulseaudio:speakers");
    auto in_dev =
        audio_io::device::find_device_on(audio_io::host::AudioHost::Auto, Direction::Input, "pulseaudio:mic");
    ASSERT_TRUE(out_dev && in_dev);
    ASSERT_EQ(in_dev->info.default_format->sample_rate, 44100u);

    // Rings of half a second, as the engine opens them, so that a busy
    // machine's stalls never overflow them.
    constexpr float kTargetFillMs = 40.0f;
    const audio_io::OutputConfig out_config{
        .frame_size = kHop,
        .drift = {.bandwidth_hz = 0.05, .damping = 1.0, .smoothing_s = 0.2, .max_ppm = 1000.0},
        .ring_ms = 500.0f,
        .target_fill_ms = kTargetFillMs};
    const audio_io::InputConfig in_config{.frame_size = kHop, .ring_ms = 500.0f};
    auto out = audio_io::open_output(*out_dev, out_config);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    auto in = audio_io::open_input(*in_dev, in_config);
    ASSERT_TRUE(in.has_value()) << in.error().message();
    ASSERT_FALSE(in->converter.bypass());
    const auto in_stats = in->stream.stats();
    const auto out_stats = out->stream.stats();

    // The processing thread: one played hop per captured hop.
    const std::vector<float> burst = marker_burst();
    std::vector<float> captured(48000 * 20);
    std::vector<Clock::time_point> hop_times(100 * 20);
    std::atomic<std::size_t> hops{0};
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> allocations{0};
    std::atomic<std::size_t> latency_samples{0};
    std::atomic<std::size_t> wakeups{0}, timeouts{0};
    std::atomic<bool> ready{false};
    std::atomic<bool> realtime{false};
    std::thread processing([&] {
        realtime = audio_io::testing::run_current_thread_at_realtime_priority();
        in_stats->processing_thread.set(audio_io::ThreadHandle::current());
        ready = true;
        vlmx::testing::watch_current_thread();
        auto self = audio_io::ThreadHandle::current();
        std::vector<float> frame(kHop), played(kHop);
        std::size_t n = 0;
        std::size_t before = 0;
        while (!stop.load() && n < hop_times.size()) {
            const bool woken = self->park_for(100ms);
            if (n > 0) ++(woken ? wakeups : timeouts);  // an idle sink starts late: count from the first hop
            while (n < hop_times.size() && in->converter.next_frame(frame)) {
                hop_times[n] = Clock::now();
                std::copy(frame.begin(), frame.end(),
                          captured.begin() + static_cast<std::ptrdiff_t>(n * kHop));
                for (std::size_t j = 0; j < kHop; ++j) {
                    const std::size_t k = (n * kHop + j) % kBurstEvery;
                    played[j] = k < kBurst ? burst[k] : 0.0f;
                }
                out->converter.push_frame(played);
                latency_samples = out->converter.latency_samples();
                if (n == 200) before = vlmx::testing::watched_allocations();
                hops = ++n;
            }
        }
        if (n > 200) allocations = vlmx::testing::watched_allocations() - before;
    });
    while (!ready) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(out->stream.start().has_value());
    ASSERT_TRUE(in->stream.start().has_value());

    // Wait for the first hop, then run ten seconds; read the server's own
    // buffering half-way, while everything is flowing.
    const auto give_up = Clock::now() + 5s;
    while (hops.load() == 0 && Clock::now() < give_up) std::this_thread::sleep_for(5ms);
    ASSERT_GT(hops.load(), 0u) << "no capture arrived";
    const auto first = Clock::now();
    std::this_thread::sleep_for(2s);
    const std::uint64_t zero_filled_at_start = out_stats->zero_filled_samples.load();
    const std::uint64_t xruns_at_start = out_stats->xruns.load();
    WakeProbe probe;
    // The server's buffers fill and drain between callbacks: average many looks.
    double server_usec = 0;
    std::string sink_inputs, source_outputs;
    constexpr int kLooks = 20;
    for (int look = 0; look < kLooks; ++look) {
        std::this_thread::sleep_for(137ms);
        sink_inputs = server.pactl({"list", "sink-inputs"});
        source_outputs = server.pactl({"list", "source-outputs"});
        server_usec +=
            (summed_usec(sink_inputs, "Buffer Latency") + summed_usec(sink_inputs, "Sink Latency") +
             summed_usec(source_outputs, "Buffer Latency") + summed_usec(source_outputs, "Source Latency")) /
            kLooks;
    }
    std::this_thread::sleep_for(first + 10s - Clock::now());
    const double worst_wake_ms = probe.stop();
    stop = true;
    processing.join();

    // Hops on time: a hundred a second with no drift, each woken by the
    // capture callback (not by the park's time-out).
    const std::size_t n = hops.load();
    ASSERT_GT(n, 900u);
    EXPECT_NEAR(ms_per_hop(hop_times, 100, n), 10.0, 0.1);
    EXPECT_GT(wakeups.load(), 20 * timeouts.load())
        << wakeups.load() << " wake-ups, " << timeouts.load() << " time-outs";
    double longest_gap_ms = 0;
    for (std::size_t i = 100; i < n; ++i) {
        longest_gap_ms =
            std::max(longest_gap_ms,
                     std::chrono::duration<double, std::milli>(hop_times[i] - hop_times[i - 1]).count());
    }
    // Nothing lost (however long a stall, the half-second rings held it),
    // nothing allocated per hop.
    EXPECT_EQ(in_stats->dropped_samples.load(), 0u);
    EXPECT_EQ(in_stats->xruns.load(), 0u);
    EXPECT_EQ(out_stats->dropped_samples.load(), 0u);
    EXPECT_EQ(allocations.load(), 0u);

    // Loop latency from each marker burst: the lag of the cross-correlation
    // peak between what was played and what came back.
    std::vector<double> lags;
    for (std::size_t start = 3 * kBurstEvery; start + 12000 < n * kHop; start += kBurstEvery) {
        double best = 0;
        std::size_t best_lag = 0;
        for (std::size_t lag = 0; lag < 9600; ++lag) {
            double c = 0;
            for (std::size_t j = 0; j < kBurst; ++j) c += captured[start + lag + j] * burst[j];
            if (c > best) best = c, best_lag = lag;
        }
        lags.push_back(static_cast<double>(best_lag));
    }
    ASSERT_GE(lags.size(), 5u);
    double measured = 0;
    for (double l : lags) measured += l;
    measured /= static_cast<double>(lags.size());

    // Expected: the playback path's latency, the server's buffering in both
    // directions, and the capture converter's own delay (64 device samples).
    // The sink takes whole requests (10 ms) out of the playback ring, so a
    // hop waits there for the fill the loop holds plus, depending on where it
    // lands between two requests, up to one request more: half of one on average.
    const double capture_delay = 64.0 * 48000.0 / 44100.0;
    const double half_request = 240.0;
    const double expected =
        static_cast<double>(latency_samples.load()) + server_usec * 48e-3 + capture_delay + half_request;
    const std::uint64_t silence = out_stats->zero_filled_samples.load() - zero_filled_at_start;
    const std::uint64_t server_underruns = out_stats->xruns.load() - xruns_at_start;
    std::printf(
        "loop latency %.2f ms measured, %.2f ms expected (path %.2f ms, server %.2f ms); "
        "longest hop gap %.1f ms, worst wake-up delay %.1f ms; after the start %llu samples of "
        "silence, %llu server underruns; processing thread %s; "
        "load average %s before, %s after\n",
        measured / 48.0, expected / 48.0, static_cast<double>(latency_samples.load()) / 48.0,
        server_usec / 1000.0, longest_gap_ms, worst_wake_ms, static_cast<unsigned long long>(silence),
        static_cast<unsigned long long>(server_underruns), realtime ? "real-time" : "ordinary",
        load_before.c_str(), audio_io::testing::load_average().c_str());

    // An underrun at the server shifts the loop's latency by as much as the
    // server played of its own accord, which nothing here counts; the
    // drift loop then pulls it back over many seconds.
    if (server_underruns > 0) {
        std::printf("the server ran short: the latency is not judged\n");
        return;
    }
    // The drift loop holds the fill, and so the latency, within a few dozen
    // samples; on a busy machine hops reach the ring late by varying amounts,
    // so that a burst lands anywhere within a device request. Silence played
    // meanwhile delays everything after it.
    const bool busy = worst_wake_ms > 5.0;
    const double shifted = static_cast<double>(silence);
    // A hop that woke late by the worst delay seen lands that much later.
    const double spread = std::max(busy ? 480.0 : 96.0, 96.0 + worst_wake_ms * 48.0);
    for (double l : lags) EXPECT_NEAR(l, measured, spread + shifted);
    EXPECT_NEAR(measured / 48.0, expected / 48.0, 4.0 + shifted / 48.0) << sink_inputs << source_outputs;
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
