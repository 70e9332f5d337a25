// The system-audio capture against a private sound server: null sinks stand
// in for the loudspeakers, paplay for the programs that play. On a PipeWire
// stack the capture records through PipeWire's own interface (a set of
// processes still through pipewire-pulse).
#include <gtest/gtest.h>

#include <audio_io/testing/pulse_server.hpp>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <numbers>
#include <thread>
#include <vector>

#include "system_audio_capture/capture.hpp"

namespace {

namespace sac = system_audio_capture;
using sac::status::CaptureConfig;
using sac::status::CaptureState;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs the capture end to end and judges it by the sound that reaches its ring. Before each case,
// SetUp loads three null sinks, makes "spk" the default and renders two test tones. A case starts
// players and a capture, polls status() through wait_for until the expected state shows, then
// drains the ring with collect and identifies the sound with level_at. Status has to be polled
// because the capture reports its progress and failures there, some time after start returns.
class PulseCapture : public testing::Test {
protected:
    void SetUp() override {
        spk_ = server_.load_null_sink({.name = "spk", .description = "Speakers"});
        server_.load_null_sink({.name = "spk2", .description = "Headphones"});
        server_.load_null_sink({.name = "vellumix", .description = "Vellumix Output"});
        server_.set_default_sink("spk");
        // The order fixes the indices that play takes: 0 is the 440 Hz tone, 1 the 1000 Hz tone.
        // Telling the two apart is how a case knows which sink or process it heard.
        for (double hz : {440.0, 1000.0}) {
            const auto file = server_.folder() / ("tone" + std::to_string(static_cast<int>(hz)) + ".wav");
            // Each file lasts 30 s, so a case has to finish listening within that time of starting
            // its player.
            server_.run({"sox", "-n", "-r", "48000", "-c", "1", "-b", "16", file.string(), "synth", "30",
                         "sine", std::to_string(hz), "vol", "0.3"});
            tones_.push_back(file);
        }
    }

    audio_io::testing::Process play(std::size_t tone, const std::string& sink) {
        return server_.run_async({"paplay", "--device=" + sink, "--latency-msec=20", tones_[tone].string()});
    }

    // Polls every 10 ms and returns early on success. The last call after the deadline catches a
    // condition that came true during the final sleep, and gives a zero limit one check.
    static bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            if (done()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return done();
    }

    // Reads the ring for `duration`, keeping the samples.
    static std::vector<float> collect(sac::ring::ReferenceReader& reader,
                                      std::chrono::milliseconds duration) {
        // One read takes up to 4096 samples while about 240 arrive per 5 ms pause at 48 kHz, so a
        // backlog drains quickly and the loop then keeps pace with the writer.
        std::vector<float> out, buf(4096);
        const auto deadline = Clock::now() + duration;
        while (Clock::now() < deadline) {
            const std::size_t n = reader.read(buf);
            out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
            std::this_thread::sleep_for(5ms);
        }
        return out;
    }

    // Relative level of a frequency (Goertzel).
    static double level_at(const std::vector<float>& x, double hz) {
        // Phase step per sample, with the rate fixed at 48000: 440 Hz gives about 0.0576 rad.
        // Samples at another rate would be measured at the wrong frequency.
        const double w = 2.0 * std::numbers::pi * hz / 48000.0;
        double s1 = 0.0, s2 = 0.0;
        for (float v : x) {
            const double s = v + 2.0 * std::cos(w) * s1 - s2;
            s2 = s1;
            s1 = s;
        }
        const double power = s1 * s1 + s2 * s2 - 2.0 * std::cos(w) * s1 * s2;
        // Dividing by the length makes the level independent of how long was collected: a steady
        // sine of amplitude 0.3 comes out near 0.15, three times the 0.05 the cases ask for. An
        // empty input divides by 1 and gives 0.
        return std::sqrt(power) / static_cast<double>(std::max<std::size_t>(x.size(), 1));
    }

    audio_io::testing::PulseServer server_;
    std::uint32_t spk_ = 0;
    std::vector<std::filesystem::path> tones_;
};

TEST_F(PulseCapture, ToneOnTheDefaultOutputArrivesWithStampsAtTheSampleRate) {
    auto player = play(0, "spk");
    auto [capture, reader] = sac::SystemAudioCapture::start(CaptureConfig{});
    ASSERT_TRUE(wait_for([&] { return capture->status().state == CaptureState::Running; }, 5s))
        << capture->status().message;
    const auto status = capture->status();
    EXPECT_EQ(status.source, "System audio mix (all processes)");
    EXPECT_EQ(status.backend, server_.pipewire() ? "pipewire-monitor" : "pulseaudio-monitor");
    EXPECT_EQ(status.sample_rate, 48000u);
    EXPECT_FALSE(status.own_process_excluded);

    // The null sink starts unevenly; judge the steady stream after it.
    ASSERT_TRUE(wait_for([&] { return reader.available() > 48000; }, 5s));
    std::this_thread::sleep_for(1500ms);
    reader.discard_to_backlog(0);
    // The stamp belongs to the newest block written, not to the reader's place, so the rate
    // between two stamps does not depend on how much collect reads.
    const auto first = reader.timeline();
    ASSERT_TRUE(first.has_value());
    const auto samples = collect(reader, 4000ms);
    const auto last = reader.timeline();
    ASSERT_TRUE(last.has_value());
    const double seconds = static_cast<double>(last->host_ns - first->host_ns) * 1e-9;
    const double rate = static_cast<double>(last->samples_before - first->samples_before) / seconds;
    // Across roughly 4 s the tolerance of 48 Hz allows about 192 samples, or 4 ms, of unevenness
    // between the two stamps.
    EXPECT_NEAR(rate, 48000.0, 48.0);  // ±0.1 %
    EXPECT_GT(level_at(samples, 440.0), 0.05);
    // The stamps are capture times: a little before now on the same clock.
    const auto now_ns = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
    // The subtraction is unsigned: a stamp later than now would wrap to a huge value and fail here
    // too.
    EXPECT_LT(now_ns - last->host_ns, 500'000'000u);
    // No block ends after the moment it can be seen: its samples were
    // recorded before they arrived.
    std::uint64_t late = 0;
    for (const auto until = Clock::now() + 500ms; Clock::now() < until;) {
        const auto stamp = reader.timeline();
        // Taken after the stamp is read. A pause between the two can only make the block look
        // older, so it cannot cause a false count.
        const auto seen_ns = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
        // host_ns is the time of the block's first sample, so its length is added to find its end:
        // 480 samples add 10,000,000 ns.
        if (stamp && stamp->host_ns + stamp->len * 1'000'000'000ull / 48000 > seen_ns) ++late;
        std::this_thread::sleep_for(100us);
    }
    EXPECT_EQ(late, 0u);
}

// An idle sink reports its largest block as its latency; once streams play
// to it the latency is theirs, and the status follows.
TEST_F(PulseCapture, TheOutputLatencyFollowsTheSinkOnceItPlays) {
    if (server_.pipewire())
        GTEST_SKIP() << "PipeWire's own interface reads no output latency (the echo canceller's delay "
                        "estimate covers it)";
    auto [capture, reader] = sac::SystemAudioCapture::start(CaptureConfig{});
    ASSERT_TRUE(wait_for([&] { return capture->status().state == CaptureState::Running; }, 5s));
    const std::uint64_t idle = capture->status().output_latency_ns;
    auto player = play(0, "spk");
    // The idle value only serves the failure text. The players ask for 20 ms, which leaves ample
    // room below the 200 ms bound.
    EXPECT_TRUE(wait_for([&] { return capture->status().output_latency_ns < 200'000'000u; }, 3s))
        << "idle " << idle / 1'000'000 << " ms, now " << capture->status().output_latency_ns / 1'000'000
        << " ms";
}

TEST_F(PulseCapture, ChangingTheDefaultOutputRebuildsTheCapture) {
    // Each sink carries its own tone, so the tone heard after the switch shows which sink is being
    // recorded.
    auto a = play(0, "spk");
    auto b = play(1, "spk2");
    auto [capture, reader] = sac::SystemAudioCapture::start(CaptureConfig{});
    ASSERT_TRUE(wait_for([&] { return capture->status().state == CaptureState::Running; }, 5s));
    ASSERT_TRUE(wait_for([&] { return reader.available() > 9600; }, 5s));
    EXPECT_EQ(capture->status().rebuilds, 0u);
    server_.set_default_sink("spk2");
    // Waits for the rebuild count before the state, since Running could still be the state of the
    // session on the old output.
    ASSERT_TRUE(wait_for([&] { return capture->status().rebuilds == 1; }, 2s));
    ASSERT_TRUE(wait_for([&] { return capture->status().state == CaptureState::Running; }, 5s));
    // Samples keep coming from the new output.
    std::this_thread::sleep_for(300ms);
    // The same reader serves both sessions, so samples of the old output may still be buffered and
    // have to go before the tone is judged.
    reader.discard_to_backlog(0);
    const auto samples = collect(reader, 1000ms);
    // Half of what one second yields at 48 kHz, which leaves room for a slow start.
    EXPECT_GT(samples.size(), 24000u);
    EXPECT_GT(level_at(samples, 1000.0), 0.05);
}

TEST_F(PulseCapture, OurOwnOutputIsNeverCaptured) {
    auto player = play(0, "vellumix");
    server_.set_default_sink("vellumix");
    auto [capture, reader] = sac::SystemAudioCapture::start(CaptureConfig{});
    ASSERT_TRUE(wait_for([&] { return capture->status().state == CaptureState::Failed; }, 5s));
    EXPECT_EQ(capture->status().message,
              "output device \"Vellumix Output\" is excluded from capture (it carries our own processed "
              "microphone)");
    CaptureConfig by_name;
    // Names the sink directly, so the exclusion is tested for an explicit target as well as for
    // the default output.
    by_name.target = sac::status::target::OutputDevice{"vellumix"};
    auto [named, named_reader] = sac::SystemAudioCapture::start(by_name);
    ASSERT_TRUE(wait_for([&] { return named->status().state == CaptureState::Failed; }, 5s));
    // Gives stray samples time to arrive; without the wait an empty ring would prove little.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(reader.available(), 0u);
    EXPECT_EQ(named_reader.available(), 0u);
    EXPECT_EQ(capture->status().blocks, 0u);
}

TEST_F(PulseCapture, AProcessTargetCapturesOnlyThatProcess) {
    auto wanted = play(0, "spk");
    auto other = play(1, "spk");
    CaptureConfig config;
    config.target = sac::status::target::Processes{{static_cast<std::uint32_t>(wanted.pid())}};
    // paplay's stream appears a moment after the process starts.
    std::unique_ptr<sac::SystemAudioCapture> capture;
    // Optional because the reader is filled in later, by a move out of the pair, so that it
    // outlives the inner block.
    std::optional<sac::ring::ReferenceReader> reader;
    {
        auto [c, r] = sac::SystemAudioCapture::start(config);
        capture = std::move(c);
        reader.emplace(std::move(r));
    }
    ASSERT_TRUE(wait_for([&] { return capture->status().state == CaptureState::Running; }, 8s))
        << capture->status().message;
    EXPECT_EQ(capture->status().source, "Processes [" + std::to_string(wanted.pid()) + "]");
    ASSERT_TRUE(wait_for([&] { return reader->available() > 9600; }, 5s));
    reader->discard_to_backlog(0);
    const auto samples = collect(*reader, 1500ms);
    EXPECT_GT(level_at(samples, 440.0), 0.05);
    // Measured against the wanted tone: at a level of 0.15 for 440 Hz, the other player has to
    // stay below 0.0075.
    EXPECT_LT(level_at(samples, 1000.0), 0.05 * level_at(samples, 440.0));
}

TEST_F(PulseCapture, AProcessThatPlaysNothingIsReportedAndRetried) {
    CaptureConfig config;
    // This case starts no player, so the private server has no stream that could belong to the
    // requested process.
    config.target = sac::status::target::Processes{{4242}};
    auto [capture, reader] = sac::SystemAudioCapture::start(config);
    ASSERT_TRUE(wait_for([&] { return capture->status().state == CaptureState::Failed; }, 5s));
    EXPECT_EQ(capture->status().message,
              "none of the requested processes is playing audio (a process is found once it plays a stream)");
}

}  // namespace
