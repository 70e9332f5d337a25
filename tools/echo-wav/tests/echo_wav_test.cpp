/*
 * Tests the command's argument parsing and its handling of files. The parsing cases call
 * parse_options directly from a table. The command tests work in a temporary folder: one starts
 * the built program through the shell and checks the files it leaves, the other calls run_command
 * in-process to look at its exit code and messages.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "chain_wav/wav.hpp"
#include "echo_wav/run.hpp"
#include "echo_wav/scenario.hpp"

namespace {

struct OptionCase {
    std::vector<std::string_view> args;
    bool ok;
    float strength;
};

class EchoWavOptions : public testing::TestWithParam<OptionCase> {};

TEST_P(EchoWavOptions, ParseAsExpected) {
    const OptionCase& c = GetParam();
    const auto options = echo_wav::parse_options(c.args);
    // This must stop the test on a mismatch, because the strength is read from the options only if
    // parsing gave any.
    ASSERT_EQ(options.has_value(), c.ok);
    if (c.ok) {
        EXPECT_EQ(options->strength, c.strength);
    }
}

// The first case pins the default strength of 0.5. In the failing cases the strength is a filler
// that is not compared. "--stage2" checks that an option must match in full and not by its
// beginning.
INSTANTIATE_TEST_SUITE_P(
    Args, EchoWavOptions,
    testing::Values(OptionCase{{"m.wav", "r.wav", "o.wav"}, true, 0.5f},
                    OptionCase{{"m.wav", "r.wav", "o.wav", "--strength", "1"}, true, 1.0f},
                    OptionCase{{"m.wav", "r.wav", "o.wav", "--strength", "1.5"}, false, 0},
                    OptionCase{{"m.wav", "r.wav", "o.wav", "--strength", "nan"}, false, 0},
                    OptionCase{{"m.wav", "r.wav", "o.wav", "--strength"}, false, 0},
                    OptionCase{{"m.wav", "r.wav"}, false, 0},
                    OptionCase{{"m.wav", "r.wav", "o.wav", "--stage2"}, false, 0}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

class EchoWavCommand : public testing::Test {
protected:
    // Process id and test name together keep the folders of tests apart, also when several test
    // processes run at once.
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("echo-wav-test-" + std::to_string(::getpid()) + "-" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
};

TEST_F(EchoWavCommand, WritesTheCleanedFileAndPrintsTheStatistics) {
    // The fixed seed makes the noise, and with it the whole run, repeatable.
    std::mt19937 rng(2);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> far(48000 * 2);
    for (float& v : far) v = noise(rng);
    const auto room = echo_wav::scenario::room_response(0.2, 0.25, 1);
    const auto mic = echo_wav::scenario::echo_of(far, room, 20.0, 0.0);
    // Cutting 100 samples leaves 95900, which is 199 blocks of 480 and 380 over. This exercises
    // the padding of the last block and makes the reference longer than the microphone.
    ASSERT_TRUE(chain_wav::write_wav_float(dir_ / "mic.wav", std::span(mic).first(mic.size() - 100)));
    ASSERT_TRUE(chain_wav::write_wav_float(dir_ / "ref.wav", far));
    const std::string command = std::string(ECHO_WAV_EXE) + " " + (dir_ / "mic.wav").string() + " " +
                                (dir_ / "ref.wav").string() + " " + (dir_ / "out.wav").string() + " > " +
                                (dir_ / "stats.json").string();
    // The shell is needed for the redirection that puts the statistics in a file.
    ASSERT_EQ(std::system(command.c_str()), 0);
    const auto out = chain_wav::read_mono_48k(dir_ / "out.wav");
    ASSERT_TRUE(out.has_value());
    // The output has the length of the microphone file, neither padded to a block nor extended to
    // the reference.
    EXPECT_EQ(out->size(), mic.size() - 100);
    std::ifstream stats(dir_ / "stats.json");
    std::stringstream text;
    text << stats.rdbuf();
    EXPECT_NE(text.str().find("\"signal_active\":true"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("\"latency_samples\":382"), std::string::npos) << text.str();
}

TEST_F(EchoWavCommand, RefusesAFileThatIsNotFortyEightKilohertzMono) {
    // Only the microphone file has the wrong rate, so the message has to name this one.
    ASSERT_TRUE(chain_wav::write_wav_float(dir_ / "mic.wav", std::vector<float>(1600, 0.0f), 16000));
    ASSERT_TRUE(chain_wav::write_wav_float(dir_ / "ref.wav", std::vector<float>(4800, 0.0f)));
    std::ostringstream out, err;
    const std::vector<std::string> paths{dir_ / "mic.wav", dir_ / "ref.wav", dir_ / "out.wav"};
    // The views point into the strings of paths, which therefore has to outlive the call.
    const std::vector<std::string_view> args(paths.begin(), paths.end());
    EXPECT_EQ(echo_wav::run_command(args, out, err), 1);
    EXPECT_NE(err.str().find("mic.wav"), std::string::npos);
    // Both inputs are read before anything is written, so a refused input leaves no output file
    // behind.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "out.wav"));
}

}  // namespace
