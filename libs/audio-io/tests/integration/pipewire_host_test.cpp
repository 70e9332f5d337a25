// PipeWire's own interface as the audio host, on a private PipeWire stack:
// the listing against the PulseAudio host's, a tone from a sink to a source
// with the latency the streams report, a device's loss and return, a daemon
// that never answers, and the choice of host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <optional>
#include <thread>
#include <vector>

#include "audio_io/device.hpp"
#include "audio_io/host.hpp"
#include "audio_io/testing/pulse_server.hpp"
#include "audio_io/thread_handle.hpp"
#include "stream_ends.hpp"

namespace {

using namespace std::chrono_literals;
using namespace audio_io;
using namespace audio_io::test_support;
using audio_io::testing::PulseServer;
using audio_io::testing::PulseServerOptions;
using device::Direction;
using host::AudioHost;

// These cases start the servers they need themselves: the run of the
// integration tests with PipeWire as the default server repeats nothing.
constexpr const char* kOnce = "runs once, on servers of its own";
constexpr double kRate = 48000.0;
constexpr std::uint32_t kHop = 480;    // the engine's hop, which the streams ask for
constexpr std::size_t kQuantum = 256;  // the daemon's power-of-two quantum within it

device::AudioDevice find(AudioHost host, Direction direction, std::string_view query) {
    auto d = device::find_device_on(host, direction, query);
    if (!d) throw std::runtime_error(d.error().message());
    return std::move(*d);
}

std::vector<device::DeviceInfo> infos(AudioHost host, Direction direction) {
    auto devices = device::enumerate(host, direction);
    if (!devices) throw std::runtime_error(devices.error().message());
    std::vector<device::DeviceInfo> out;
    for (auto& d : *devices) out.push_back(d.info);
    return out;
}

std::vector<float> tone(double seconds, double freq, float amplitude) {
    std::vector<float> x(static_cast<std::size_t>(kRate * seconds));
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = amplitude *
               static_cast<float>(std::sin(2 * std::numbers::pi * freq * static_cast<double>(i) / kRate));
    return x;
}

// Drains a capture ring on this thread (as the processing thread would)
// until `done(captured)` or `limit`.
template <typename Done>
std::vector<float> capture_until(CaptureEnd& in, std::chrono::milliseconds limit, Done done) {
    std::vector<float> captured;
    std::vector<float> chunk(4096);
    auto self = ThreadHandle::current();
    in.stats->processing_thread.set(self);
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < give_up && !done(captured)) {
        self->park_for(50ms);
        while (std::size_t n = in.ring.second.pop(chunk))
            captured.insert(captured.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    }
    return captured;
}

std::optional<std::size_t> first_signal(std::span<const float> x, float above = 0.1f) {
    const auto it = std::find_if(x.begin(), x.end(), [above](float v) { return std::abs(v) > above; });
    if (it == x.end()) return std::nullopt;
    return static_cast<std::size_t>(it - x.begin());
}

// Both streams report their device's loss within `limit`.
void expect_both_lost_within(const PlaybackEnd& out, const CaptureEnd& in, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until &&
           !(out.stats->device_lost.load() && in.stats->device_lost.load()))
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(out.stats->device_lost.load());
    EXPECT_TRUE(in.stats->device_lost.load());
}

class PipeWireHost : public ::testing::Test {
protected:
    void SetUp() override {
        if (audio_io::testing::pipewire_by_default()) GTEST_SKIP() << kOnce;
        if (!PulseServer::pipewire_available()) GTEST_SKIP() << "PipeWire is not installed";
        server.emplace(PulseServerOptions{.pipewire = true});
        feed = server->load_null_sink({.name = "micfeed", .description = "Mic Feed", .channels = 1});
        server->load_remap_source(
            {.name = "mic", .description = "USB Microphone", .master = "micfeed.monitor", .channels = 1});
        speakers = server->load_null_sink({.name = "speakers", .description = "Desk Speakers"});
        server->set_default_sink("speakers");
        server->set_default_source("mic");
        // The session manager makes the choice the default a moment later.
        const auto until = std::chrono::steady_clock::now() + 3s;
        while (std::chrono::steady_clock::now() < until &&
               (device::default_device_name_on(AudioHost::PipeWire, Direction::Output) != "Desk Speakers" ||
                device::default_device_name_on(AudioHost::PipeWire, Direction::Input) != "USB Microphone"))
            std::this_thread::sleep_for(20ms);
    }

    std::optional<PulseServer> server;
    std::uint32_t feed = 0;
    std::uint32_t speakers = 0;
};

TEST_F(PipeWireHost, ListsTheDevicesPulseAudioShowsUnderTheSameIds) {
    const auto outputs = infos(AudioHost::PipeWire, Direction::Output);
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(outputs[0].id, "pulseaudio:micfeed");
    EXPECT_EQ(outputs[0].name, "Mic Feed");
    EXPECT_FALSE(outputs[0].is_default);
    EXPECT_EQ(outputs[0].default_format->text(), "48000 Hz, 1 ch, f32");
    EXPECT_EQ(outputs[1].id, "pulseaudio:speakers");
    EXPECT_TRUE(outputs[1].is_default);
    EXPECT_EQ(outputs[1].default_format->text(), "48000 Hz, 2 ch, f32");
    ASSERT_TRUE(outputs[1].default_format->buffer_size);
    EXPECT_LE(outputs[1].default_format->buffer_size->min, kQuantum);

    // No monitor is offered as a microphone.
    const auto inputs = infos(AudioHost::PipeWire, Direction::Input);
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0].id, "pulseaudio:mic");
    EXPECT_EQ(inputs[0].name, "USB Microphone");
    EXPECT_TRUE(inputs[0].is_default);

    // Settings written under one host open the same devices under the other.
    for (auto direction : {Direction::Input, Direction::Output}) {
        std::vector<std::string> native;
        std::vector<std::string> pulse;
        for (const auto& d : infos(AudioHost::PipeWire, direction)) native.push_back(d.id + " " + d.name);
        for (const auto& d : infos(AudioHost::PulseAudio, direction)) pulse.push_back(d.id + " " + d.name);
        EXPECT_THAT(native, ::testing::UnorderedElementsAreArray(pulse));
    }
    EXPECT_EQ(device::default_device_name_on(AudioHost::PipeWire, Direction::Input), "USB Microphone");
}

TEST_F(PipeWireHost, AToneFromASinkToASourceArrivesIntact) {
    const double freq = 997.0;
    const float amplitude = 0.5f;
    auto out = open_playback(find(AudioHost::PipeWire, Direction::Output, "pulseaudio:micfeed"),
                             static_cast<std::size_t>(kRate * 5), BufferRequest::fixed(kHop));
    const auto played = tone(4.0, freq, amplitude);
    ASSERT_EQ(out.ring.first.push(played), played.size());
    auto in = open_capture(find(AudioHost::PipeWire, Direction::Input, "pulseaudio:mic"),
                           static_cast<std::size_t>(kRate * 5), BufferRequest::fixed(kHop));
    EXPECT_EQ(out.stream.granted_callback_frames(), kQuantum);
    ASSERT_TRUE(out.stream.start().has_value());
    ASSERT_TRUE(in.stream.start().has_value());

    // From the tone's onset, 1.5 s of it.
    const auto captured = capture_until(in, 5s, [](const std::vector<float>& x) {
        const auto onset = first_signal(x);
        return onset && x.size() > *onset + static_cast<std::size_t>(kRate * 1.5);
    });
    const auto onset = first_signal(captured);
    ASSERT_TRUE(onset.has_value()) << "no signal arrived";
    ASSERT_GT(captured.size(), *onset + static_cast<std::size_t>(kRate * 1.5));
    const auto heard =
        std::span<const float>(captured).subspan(*onset, static_cast<std::size_t>(kRate * 1.5));

    const auto [got_freq, rms] = analyse(heard.last(static_cast<std::size_t>(kRate)), kRate);
    EXPECT_NEAR(got_freq, freq, freq * 0.002);
    EXPECT_NEAR(20 * std::log10(rms / (amplitude / std::sqrt(2.0))), 0.0, 0.2);
    // A tone at this level is never near 0 for more than a few samples: a
    // run of near-silence longer than one quantum is a lost buffer.
    std::size_t run = 0;
    std::size_t longest = 0;
    for (float v : heard) {
        run = std::abs(v) < 0.01f ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    EXPECT_LT(longest, kQuantum);

    for (const auto* s : {in.stats.get(), out.stats.get()}) {
        EXPECT_EQ(s->dropped_samples.load(), 0u);
        EXPECT_EQ(s->errors.load(), 0u);
        EXPECT_FALSE(s->device_lost.load());
        EXPECT_LE(s->last_callback_frames.load(), kQuantum);
    }
    EXPECT_EQ(out.stats->zero_filled_samples.load(), 0u);

    // The streams' time gives their delay to the device: none of its own on
    // a null sink, and never more than a few quanta.
    for (const auto latency : {out.stream.server_latency_frames(), in.stream.server_latency_frames()}) {
        ASSERT_TRUE(latency.has_value());
        EXPECT_LE(*latency, 4 * kQuantum);
    }
}

// A sink unloaded and loaded again 5 s later: both its streams (playback
// and a capture of what plays into it) report the loss within 1 s, and it
// carries audio again within 1 s of its return. A microphone's stream on
// the same connection lives through the loss.
TEST_F(PipeWireHost, ALostSinkIsReportedAndCarriesAudioAgainWithinASecondOfItsReturn) {
    const auto open_pair = [&] {
        const auto sink = find(AudioHost::PipeWire, Direction::Output, "pulseaudio:speakers");
        auto out = open_playback(sink, static_cast<std::size_t>(kRate * 4), BufferRequest::fixed(kHop));
        const auto played = tone(3.0, 440.0, 0.5f);
        out.ring.first.push(played);
        auto in = open_capture(sink, static_cast<std::size_t>(kRate * 4), BufferRequest::fixed(kHop));
        if (!out.stream.start() || !in.stream.start()) throw std::runtime_error("could not start");
        return std::pair(std::move(out), std::move(in));
    };
    {
        // A short ring: what it gives beyond its size arrived after the loss.
        auto mic = open_capture(find(AudioHost::PipeWire, Direction::Input, "pulseaudio:mic"),
                                static_cast<std::size_t>(kRate / 4), BufferRequest::fixed(kHop));
        ASSERT_TRUE(mic.stream.start().has_value());
        auto [out, in] = open_pair();
        ASSERT_TRUE(capture_until(in, 3s, [](const std::vector<float>& x) {
                        return first_signal(x).has_value();
                    }).size() > 0);
        server->unload_module(speakers);
        expect_both_lost_within(out, in, 1s);
        EXPECT_EQ(out.stats->errors.load(), 1u);

        const std::size_t half_a_second = static_cast<std::size_t>(kRate / 2);
        const auto after = capture_until(mic, 2s, [&](const std::vector<float>& x) {
            return x.size() >= half_a_second + mic.ring.second.capacity();
        });
        EXPECT_GE(after.size(), half_a_second + mic.ring.second.capacity()) << "the microphone stopped";
        EXPECT_FALSE(mic.stats->device_lost.load());
        EXPECT_EQ(mic.stats->errors.load(), 0u);
    }
    EXPECT_FALSE(device::find_device_on(AudioHost::PipeWire, Direction::Output, "pulseaudio:speakers"));

    std::this_thread::sleep_for(5s);
    server->load_null_sink({.name = "speakers", .description = "Desk Speakers"});
    const auto back = std::chrono::steady_clock::now();
    std::optional<std::pair<PlaybackEnd, CaptureEnd>> pair;
    while (!pair && std::chrono::steady_clock::now() < back + 1s) {
        try {
            pair.emplace(open_pair());
        } catch (const std::runtime_error&) {
            std::this_thread::sleep_for(10ms);
        }
    }
    ASSERT_TRUE(pair.has_value()) << "the sink did not come back";
    const auto heard = capture_until(pair->second, 1s,
                                     [](const std::vector<float>& x) { return first_signal(x).has_value(); });
    EXPECT_TRUE(first_signal(heard).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - back, 1s);
}

// Only a broken connection ends every stream at once.
TEST_F(PipeWireHost, ADaemonThatEndsIsTheLossOfEveryStream) {
    auto out = open_playback(find(AudioHost::PipeWire, Direction::Output, "pulseaudio:speakers"),
                             static_cast<std::size_t>(kRate), BufferRequest::fixed(kHop));
    auto in = open_capture(find(AudioHost::PipeWire, Direction::Input, "pulseaudio:mic"),
                           static_cast<std::size_t>(kRate), BufferRequest::fixed(kHop));
    ASSERT_TRUE(out.stream.start().has_value());
    ASSERT_TRUE(in.stream.start().has_value());
    ASSERT_EQ(kill(server->pipewire_daemon_pid(), SIGKILL), 0);
    expect_both_lost_within(out, in, 1s);
}

TEST_F(PipeWireHost, ADaemonThatNeverAnswersTimesOut) {
    const pid_t daemon = server->pipewire_daemon_pid();
    ASSERT_GT(daemon, 0);
    ASSERT_EQ(kill(daemon, SIGSTOP), 0);
    const auto listed = device::enumerate(AudioHost::PipeWire, Direction::Output);
    kill(daemon, SIGCONT);
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().message(),
              "audio backend error: could not connect to the PipeWire daemon: no answer within 2000 ms");
}

// "auto" takes the native host where a PipeWire daemon carries sound (its
// session manager offers a dummy output even without sound cards) and
// PulseAudio where none answers; VLMX_AUDIO_HOST forces either.
TEST(HostChoice, AutoPicksPipeWireWhereItsDaemonCarriesSoundAndPulseAudioElsewhere) {
    if (audio_io::testing::pipewire_by_default()) GTEST_SKIP() << kOnce;
    unsetenv("VLMX_AUDIO_HOST");
    {
        PulseServer pulse({.pipewire = false});
        EXPECT_EQ(host::open_host(AudioHost::Auto)->kind(), AudioHost::PulseAudio);
        EXPECT_TRUE(device::enumerate(AudioHost::Auto, Direction::Output).has_value());
        setenv("VLMX_AUDIO_HOST", "pipewire", 1);
        EXPECT_EQ(host::open_host(AudioHost::Auto)->kind(), AudioHost::PipeWire);
        unsetenv("VLMX_AUDIO_HOST");
    }
    if (!PulseServer::pipewire_available()) GTEST_SKIP() << "PipeWire is not installed";
    PulseServer pipewire({.pipewire = true});
    pipewire.load_null_sink({.name = "speakers", .description = "Desk Speakers"});
    EXPECT_EQ(host::open_host(AudioHost::Auto)->kind(), AudioHost::PipeWire);
    const auto found = device::find_device_on(AudioHost::Auto, Direction::Output, "pulseaudio:speakers");
    ASSERT_TRUE(found.has_value()) << found.error().message();
    EXPECT_EQ(found->info.name, "Desk Speakers");
    for (const char* forced : {"pulse", "PulseAudio"}) {
        setenv("VLMX_AUDIO_HOST", forced, 1);
        EXPECT_EQ(host::open_host(AudioHost::Auto)->kind(), AudioHost::PulseAudio) << forced;
    }
    unsetenv("VLMX_AUDIO_HOST");
}

}  // namespace
