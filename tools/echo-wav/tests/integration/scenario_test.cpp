// Echo scenarios through the echo-wav program: far-end speech in a synthetic
// room, with and without a near-end talker.
#include <gtest/gtest.h>

#include <filesystem>

#include "chain_wav/wav.hpp"
#include "echo_wav/scenario.hpp"

namespace {

namespace sc = echo_wav::scenario;

// Gives each test a folder for its audio files and a way to run the program on signals held in
// memory. The folder is named after the process alone; TearDown empties it before the next test in
// the same process uses the name again.
class EchoScenario : public testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("echo-scenario-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Runs the program and returns its output, aligned with its input.
    std::vector<float> run(const std::vector<float>& mic, const std::vector<float>& far, bool stage = false) {
        // EXPECT is used because the fatal ASSERT macros return without a value and cannot stand
        // in a function that returns a vector.
        EXPECT_TRUE(chain_wav::write_wav_float(dir_ / "mic.wav", mic));
        EXPECT_TRUE(chain_wav::write_wav_float(dir_ / "far.wav", far));
        std::vector<std::string> argv{ECHO_WAV_EXE, (dir_ / "mic.wav").string(), (dir_ / "far.wav").string(),
                                      (dir_ / "out.wav").string()};
        if (stage) argv.push_back("--stage");
        EXPECT_TRUE(sc::run_program(argv, dir_ / "stats.json"));
        auto out = chain_wav::read_mono_48k(dir_ / "out.wav");
        EXPECT_TRUE(out.has_value());
        // The canceller's latency, and in the chain its limiter's look-ahead.
        const std::ptrdiff_t latency = stage ? 382 + 96 : 382;
        // Skips the delay, 382 samples or 478 with the stage, so that index i of the result
        // belongs to index i of mic. The zeros added afterwards restore the length.
        std::vector<float> aligned(out->begin() + latency, out->end());
        aligned.resize(mic.size(), 0.0f);
        return aligned;
    }
    std::filesystem::path dir_;
};

TEST_F(EchoScenario, ConvergedEchoOfFarEndSpeechIsMoreThanTwentyDecibelsDown) {
    auto far = sc::speech(dir_, "en-us", "The quarterly numbers look better than we expected, thank you all.",
                          12.0, -20.0);
    ASSERT_TRUE(far.has_value()) << far.error();
    const auto room = sc::room_response(0.4, 0.25, 7);
    // The delay of 80 ms puts the start of the echo 3840 samples behind the far-end speech, and a
    // drift of 0 keeps it there.
    const auto echo = sc::echo_of(*far, room, 80.0, 0.0);
    const auto out = run(echo, *far);
    // Only the second half of the 12 s is measured; the first 6 s are left for the canceller to
    // adapt. 20 dB means at most a hundredth of the echo's energy remains.
    EXPECT_GT(sc::erle_db(echo, out, 6 * sc::kRate, 12 * sc::kRate), 20.0);
}

TEST_F(EchoScenario, TheChainsEchoStageRemovesTheEchoToo) {
    auto far = sc::speech(dir_, "en-us", "The quarterly numbers look better than we expected, thank you all.",
                          12.0, -20.0);
    ASSERT_TRUE(far.has_value()) << far.error();
    // A shorter decay and delay than in the test above, but the same path gain and the same limit.
    const auto echo = sc::echo_of(*far, sc::room_response(0.2, 0.25, 9), 20.0, 0.0);
    const auto out = run(echo, *far, true);
    EXPECT_GT(sc::erle_db(echo, out, 6 * sc::kRate, 12 * sc::kRate), 20.0);
}

TEST_F(EchoScenario, NearEndSpeechSurvivesDoubleTalk) {
    auto far = sc::speech(dir_, "en-us", "The quarterly numbers look better than we expected, thank you all.",
                          16.0, -20.0);
    auto near = sc::speech(dir_, "en-gb", "Could you repeat the part about the budget for next year please.",
                           6.0, -22.0);
    ASSERT_TRUE(far.has_value() && near.has_value());
    const auto room = sc::room_response(0.4, 0.25, 8);
    const auto echo = sc::echo_of(*far, room, 80.0, 0.0);
    std::vector<float> mic = echo;
    // The near-end talker starts after 10 s of echo alone. Its 6 s end exactly with the 16 s of
    // far-end speech, so the sum below stays inside mic; changing one length means checking the
    // others.
    const std::size_t start = 10 * sc::kRate;
    for (std::size_t i = 0; i < near->size(); ++i) mic[start + i] += (*near)[i];
    const auto out = run(mic, *far);
    // The same start index fits the output because run has already removed the latency.
    const std::span<const float> near_out(out.data() + start, near->size());
    // The talker comes through recognisably and keeps most of the level.
    EXPECT_GT(sc::si_sdr_db(*near, near_out), 0.0);
    // Allows a drop to a tenth of the talker's energy. The ratio above ignores a plain change of
    // gain, so the level needs this check of its own.
    EXPECT_GT(sc::level_change_db(*near, near_out), -10.0);
}

}  // namespace
