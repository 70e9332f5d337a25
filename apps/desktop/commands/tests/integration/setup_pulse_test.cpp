// The setup guide's audio service on a private PulseAudio server with real
// devices: a test take from a microphone fed with a voice-band sweep, played
// back to headphones and measured there, and the virtual microphone made by
// the project's setup script and checked while sound plays into it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "audio_io/testing/pulse_server.hpp"
#include "commands/setup_services.hpp"
#include "controller/devices/source.hpp"
#include "session/build.hpp"
#include "setup_audio/setupaudio_system_io.hpp"
#include "setup_audio/wav_reader.hpp"

using namespace std::chrono_literals;
using audio_io::testing::PulseServer;

namespace {

// Keeps the phases reported so far, so that a test can wait for one from its own thread. Nothing
// is removed: a phase that came before the wait is found, and waiting for the same one again
// returns at once.
class Events final : public setupaudio::SetupEvents {
public:
    void level(const setupaudio::LevelEvent&) override {}
    void record(const setupaudio::RecordEvent& e) override {
        // Recording progress is noted as an empty text that no test waits for. Record phases have
        // no prefix and playback ones start with "play-", which keeps "done" and "play-done"
        // apart.
        note(e.phase == setupaudio::RecordPhase::Recording ? "" : std::string(phase_text(e.phase)));
    }
    void playback(const setupaudio::PlaybackEvent& e) override {
        note("play-" + std::string(phase_text(e.phase)));
    }

    bool wait_for(const std::string& phase, std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        // The predicate is tested under the lock before sleeping and after waking, so neither an
        // early event nor a spurious wake-up misleads it. False means the limit ran out.
        return changed_.wait_for(lock, limit,
                                 [&] { return std::find(seen_.begin(), seen_.end(), phase) != seen_.end(); });
    }

private:
    void note(std::string phase) {
        {
            // The inner block releases the lock before the notification, so the woken thread need
            // not wait for it.
            std::lock_guard lock(mutex_);
            seen_.push_back(std::move(phase));
        }
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> seen_;
};

// Takes the size of a sample whatever its sign; no samples give 0, which fails the loudness
// checks.
float peak_of(const std::vector<float>& samples) {
    float peak = 0.0f;
    for (float s : samples) peak = std::max(peak, std::fabs(s));
    return peak;
}

// Reads the bytes straight into floats, which fits the recorder's float32le output on a
// little-endian machine. An incomplete sample at the end is dropped.
std::vector<float> read_raw(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<float> samples;
    float x;
    while (in.read(reinterpret_cast<char*>(&x), sizeof x)) samples.push_back(x);
    return samples;
}

// Builds the processing chain with a null suppressor and passes a failure on as plain text, the
// form the audio service expects from a builder.
setupaudio::PipelineBuilder plain_chain() {
    return [](const session::settings::Settings& settings)
               -> std::expected<audio_core::pipeline::Pipeline, std::string> {
        auto built = session::build::build_pipeline_with_suppressor(settings, nullptr);
        if (!built) return std::unexpected(built.error().message());
        return std::move(*built);
    };
}

// Thirty seconds of a mono sweep from 300 to 900 Hz at volume 0.3, so a take finds sound whenever
// it starts. The const_cast is valid because both callers own a server that is not const.
std::filesystem::path sweep(const PulseServer& server) {
    const auto file = server.folder() / "voice.wav";
    const_cast<PulseServer&>(server).run({"sox", "-n", "-r", "48000", "-c", "1", "-b", "16", file.string(),
                                          "synth", "30", "sine", "300-900", "vol", "0.3"});
    return file;
}

}  // namespace

// The sound goes from paplay into "feed", whose monitor is the source of "mic", and from there
// into the take. Played back, it goes to "phones" and is captured from that sink's monitor.
TEST(SetupAudioPulse, ATakeFromARealMicrophonePlaysBackOnTheHeadphones) {
    PulseServer server;
    // "feed" has to exist before "mic", which names its monitor as master. The remapped source
    // stands as a microphone of its own instead of a sink's monitor.
    server.load_null_sink({.name = "feed", .description = "Feed", .channels = 1});
    server.load_remap_source(
        {.name = "mic", .description = "Desk Mic", .master = "feed.monitor", .channels = 1});
    server.load_null_sink({.name = "phones", .description = "Headphones", .channels = 1});
    server.set_default_sink("phones");
    // Started before the recording, so the microphone already has a signal when the take begins.
    auto player = server.run_async({"paplay", "--latency-msec=10", "-d", "feed", sweep(server).string()});

    auto events = std::make_shared<Events>();
    const auto root = server.folder() / "takes";
    std::filesystem::create_directory(root);
    setupaudio::SetupAudio audio(std::make_shared<setupaudio::SystemIo>(),
                                 std::make_shared<devices::RealDevices>(), events, root, plain_chain());
    EXPECT_EQ(audio.start_meter("pulseaudio:nothing"),
              std::unexpected(std::string(
                  "The selected microphone was not found. It may be unplugged. Choose another one.")));
    ASSERT_TRUE(audio.start_record("pulseaudio:mic", {}));
    ASSERT_TRUE(events->wait_for("done", 15s));
    const auto takes = audio.takes();
    ASSERT_TRUE(takes);
    auto original = wav::read_file(takes->first);
    ASSERT_TRUE(original) << original.error();
    // 0.2 leaves room for losses on the way but is far above silence.
    EXPECT_GT(peak_of(original->samples), 0.2f);  // the sweep at 0.3

    const auto heard = server.folder() / "heard.raw";
    // The capture starts before the playback and gets 300 ms to attach, or the beginning of the
    // sound could be missed.
    auto monitor = server.run_async({"parec", "-d", "phones.monitor", "--raw", "--format=float32le",
                                     "--channels=1", "--rate=48000", "--latency-msec=20", heard.string()});
    std::this_thread::sleep_for(300ms);
    // A named device that is missing is an error and not replaced by the default. The next call
    // names none and so uses the default sink, set to "phones" above.
    EXPECT_EQ(audio.play({setupaudio::Track::Original}, "pulseaudio:gone"),
              std::unexpected(std::string("The playback device was not found. Choose another one.")));
    ASSERT_TRUE(audio.play({setupaudio::Track::Original}, std::nullopt));
    ASSERT_TRUE(events->wait_for("play-done", 15s));
    // Ends the recorder before its output file is read.
    monitor.stop();
    const auto played = read_raw(heard);
    // 48,000 * 4 = 192,000 mono samples, so more than four seconds were captured.
    ASSERT_GT(played.size(), 48000u * 4);
    EXPECT_GT(peak_of(played), 0.2f);
    audio.cleanup();
    EXPECT_FALSE(std::filesystem::exists(takes->first.parent_path()));
}

// The parameter picks the server: true for PipeWire, false for PulseAudio.
class VirtualPair : public testing::TestWithParam<bool> {};

TEST_P(VirtualPair, TheScriptMakesTheVirtualMicrophoneAndTheCheckHearsWhatPlaysIntoIt) {
    // Comes before the server is built, because starting it needs PipeWire to be installed.
    if (GetParam() && !PulseServer::pipewire_available()) GTEST_SKIP() << "PipeWire is not installed";
    PulseServer server({.pipewire = GetParam()});
    server.load_null_sink({.name = "phones", .description = "Headphones", .channels = 2});
    auto events = std::make_shared<Events>();
    setupaudio::SetupAudio audio(std::make_shared<setupaudio::SystemIo>(),
                                 std::make_shared<devices::RealDevices>(), events, server.folder(),
                                 plain_chain());
    // Checked before the script runs, which also proves that the server did not bring the pair
    // with it.
    EXPECT_EQ(audio.verify_virtual_mic(1500),
              std::unexpected(
                  std::string("Vellumix Microphone was not found. Is the virtual microphone installed?")));

    const virtual_mic::runner::SystemRunner runner(60s);
    EXPECT_EQ(commands::run_setup_script(runner, VLMX_SETUP_VIRTUAL_MIC, false),
              std::string("Created \u201cVellumix Output\u201d and \u201cVellumix Microphone\u201d."));
    // A second run recognises the pair and says so, so repeating the setup step is no error.
    EXPECT_EQ(commands::run_setup_script(runner, VLMX_SETUP_VIRTUAL_MIC, false),
              std::string("\u201cVellumix Microphone\u201d is already there."));

    // What processing would play into the pair's output.
    auto player = server.run_async({"paplay", "--latency-msec=10", "-d", "vellumix", sweep(server).string()});
    // Gives the player time to start, so that the 1500 ms check does not listen to silence.
    std::this_thread::sleep_for(500ms);
    auto result = audio.verify_virtual_mic(1500);
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->heard);
    // An amplitude of 0.3 is about -10.5 dB of full scale, so -50 is a loose bound that tells
    // sound from near silence.
    EXPECT_GT(result->peak_db, -50.0);
    EXPECT_EQ(result->duration_ms, 1500u);
    EXPECT_FALSE(result->simulated);
    // The output half feeds the virtual microphone, not a loudspeaker, so it is refused as a
    // playback device although it exists and can be played to.
    EXPECT_EQ(audio.check_playback_device("pulseaudio:vellumix").error(),
              "\"Vellumix Output\" is a virtual device, so nothing would be heard. Choose your headphones or "
              "speakers "
              "as the playback device.");
}

INSTANTIATE_TEST_SUITE_P(Servers, VirtualPair, testing::Values(false, true), [](const auto& info) {
    return info.param ? std::string("PipeWire") : std::string("PulseAudio");
});
