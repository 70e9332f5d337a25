/*
 * Tests the processing chain in two ways: by calling run_chain on generated tones and checking the
 * samples and the JSON summary, and by running the real executable through a shell and checking
 * its exit status, standard error and files. The tool tests share a fixture with a folder that is
 * removed afterwards, so they can look for left-over temporary files there. In their expectations,
 * status 2 goes with refused arguments or input, and status 1 with output that can't be written or
 * a suppressor that fails.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/wait.h>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <numbers>
#include <sstream>

#include "chain_wav/run.hpp"
#include "chain_wav/wav.hpp"
#include "sievenet/testing/archive_builder.hpp"
#include "wav_bytes.hpp"

namespace {

using namespace chain_wav;
using namespace chain_wav::testing;

// A 300 Hz sine at 48 kHz has 160 samples per period, so its peak falls on sample 40 and a
// reported peak can be compared with the amplitude.
std::vector<float> tone(std::size_t n, float amplitude = 0.2f) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = amplitude *
               std::sin(2.0f * std::numbers::pi_v<float> * 300.0f * static_cast<float>(i) / 48000.0f);
    }
    return v;
}

// Exact equality shows that this mode leaves the samples alone, and that the chain's delay is
// taken out again so that the output is as long as the input.
TEST(ChainWav, OriginalModeGivesTheInputBackLinedUp) {
    Options o;
    o.mode = audio_core::pipeline::PipelineMode::named(audio_core::pipeline::PipelineMode::Kind::Original);
    o.per_hop = true;
    const std::vector<float> input = tone(10000);  // not a whole number of hops
    auto r = run_chain(o, input);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->output, input);
    const auto& s = r->summary;
    EXPECT_EQ(s["hop"], 480);
    EXPECT_EQ(s["latencySamples"], 96);
    // Rounds up, with the delay included: 10096 samples fill 21 hops and part of another, so 22.
    EXPECT_EQ(s["hops"], (10000 + 96 + 479) / 480);
    EXPECT_EQ(s["perHop"].size(), s["hops"].get<std::size_t>());
    EXPECT_EQ(s["reports"]["suppressorStates"]["Absent"], s["hops"]);
    EXPECT_EQ(s["reports"]["lowestLimiterGain"], 1.0f);
    EXPECT_NEAR(s["reports"]["inputPeak"].get<float>(), 0.2f, 1e-3f);
    EXPECT_EQ(s["metrics"]["frames"], s["hops"]);
    // The playing time of one hop: 480 / 48000 s is 10 ms, or 10000 microseconds.
    EXPECT_EQ(s["metrics"]["budgetUs"], 10000.0);
    EXPECT_TRUE(s["suppressorError"].is_null());
}

TEST(ChainWav, LoudInputIsLimitedAndReported) {
    Options o;
    auto r = run_chain(o, tone(4800, 1.5f));
    ASSERT_TRUE(r) << r.error();
    for (float v : r->output) ASSERT_LE(std::fabs(v), std::pow(10.0f, -1.0f / 20.0f));
    EXPECT_LT(r->summary["reports"]["lowestLimiterGain"].get<float>(), 0.6f);
    EXPECT_GT(r->summary["reports"]["limitedHops"].get<int>(), 5);
}

TEST(ChainWav, RnnoiseRunsEveryHopAndRepeatsBitForBit) {
    Options o;  // CleanVoice
    o.suppressor = "rnnoise";
    std::vector<float> input = tone(48000);
    // Adds a noise-like part computed from the index alone, so the input is the same on each run
    // without a random generator. The remainder keeps the sine's argument small enough for float
    // precision.
    for (std::size_t i = 0; i < input.size(); ++i)
        input[i] += 0.01f * std::sin(0.37f * static_cast<float>(i * i % 9973));
    auto first = run_chain(o, input);
    ASSERT_TRUE(first) << first.error();
    const auto& s = first->summary;
    // One hop for the suppressor on top of the 96 samples seen in Original mode.
    EXPECT_EQ(s["latencySamples"], 480 + 96);
    EXPECT_EQ(s["suppressorErrors"], 0);
    EXPECT_EQ(s["reports"]["suppressorStates"]["Running"], s["hops"]);
    auto second = run_chain(o, input);
    ASSERT_TRUE(second) << second.error();
    // Compared bit for bit, so nothing may carry over from the first run or depend on timing.
    EXPECT_EQ(first->output, second->output);
}

struct DeepFilterCase {
    const char* name;
    std::string model;  // empty: the stored standard model
    int latency;
};

// GoogleTest finds this overload by argument type and uses it to show the parameter by name.
void PrintTo(const DeepFilterCase& c, std::ostream* os) { *os << c.name; }

class ChainWavDeepFilter : public ::testing::TestWithParam<DeepFilterCase> {};

TEST_P(ChainWavDeepFilter, RunsEveryHopWithTheModelsLatency) {
    Options o;  // CleanVoice
    o.suppressor = "deepfilter";
    o.model = GetParam().model;
    std::vector<float> input = tone(48000);
    for (std::size_t i = 0; i < input.size(); ++i)
        input[i] += 0.01f * std::sin(0.37f * static_cast<float>(i * i % 9973));
    auto r = run_chain(o, input);
    ASSERT_TRUE(r) << r.error();
    const auto& s = r->summary;
    EXPECT_EQ(s["latencySamples"], GetParam().latency);
    EXPECT_EQ(s["suppressorErrors"], 0);
    // Hops spent warming up are allowed, but the two states together must cover all hops, so none
    // may have failed.
    EXPECT_EQ(s["reports"]["suppressorStates"]["Running"].get<int>() +
                  s["reports"]["suppressorStates"]["WarmingUp"].get<int>(),
              s["hops"].get<int>());
}

// The stored model is expected to delay by three hops, 1440 + 96 = 1536 samples, and the
// low-latency file by one, 480 + 96 = 576. The lambda names each instance after its case;
// GoogleTest accepts only letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Models, ChainWavDeepFilter,
                         ::testing::Values(DeepFilterCase{"stored", "", 1440 + 96},
                                           DeepFilterCase{"low_latency_file",
                                                          std::string(VLMX_MODELS_DIR) +
                                                              "/test/dfn3-ll-random/enh37_onnx.tar.gz",
                                                          480 + 96}),
                         [](const auto& info) { return std::string(info.param.name); });

// The real executable: exit status and one line on standard error.
struct Outcome {
    // The exit code, or -1 if the command did not exit normally, for instance when a signal ended
    // it.
    int status;
    std::string err;
};

// `prefix` runs in the shell before the tool (limits, traps).
Outcome run_tool(const std::string& args, const std::string& prefix = "") {
    // The process id keeps test processes that run side by side from sharing this file; within one
    // process, each run removes it before the next.
    const auto err_path =
        std::filesystem::temp_directory_path() / ("chain-wav-err-" + std::to_string(::getpid()));
    // The parts are joined unquoted, so a path with spaces or shell characters would be split or
    // interpreted. A limit set in the prefix ends with this shell and doesn't touch the test
    // process.
    const std::string command =
        prefix + std::string(CHAIN_WAV_EXE) + " " + args + " >/dev/null 2>" + err_path.string();
    const int raw = std::system(command.c_str());
    std::ifstream in(err_path);
    std::stringstream err;
    err << in.rdbuf();
    std::filesystem::remove(err_path);
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, err.str()};
}

class ChainWavTool : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so this runs once per test. TearDown
    // is called even after a fatal assertion, which is why the cleanup sits there.
    std::filesystem::path dir = temp_dir("tool");
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string at(const char* name) const { return (dir / name).string(); }
    std::string bytes_of(const char* name) const {
        // A missing file reads as an empty string, just like an empty one.
        std::ifstream in(dir / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // What the folder holds besides the named files (left-over temporary files).
    std::vector<std::string> others(std::initializer_list<std::string> known) const {
        // Looks at the top level only. Callers compare the result with an empty list, so a failure
        // prints the stray names.
        std::vector<std::string> found;
        for (const auto& e : std::filesystem::directory_iterator(dir)) {
            const std::string name = e.path().filename().string();
            if (std::find(known.begin(), known.end(), name) == known.end()) found.push_back(name);
        }
        return found;
    }
};

// Without --summary, the summary lands beside the output, with .json added to the whole file name.
// Success must leave standard error empty.
TEST_F(ChainWavTool, WritesTheProcessedFileAndTheSummary) {
    ASSERT_TRUE(write_wav_float(at("in.wav"), tone(48000)));
    const Outcome o = run_tool("--agc --mode voiceStudio " + at("in.wav") + " " + at("out.wav"));
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    auto out = read_mono_48k(at("out.wav"));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->size(), 48000u);
    std::ifstream summary(at("out.wav.json"));
    const auto json = nlohmann::json::parse(summary);
    EXPECT_EQ(json["mode"], "voiceStudio");
    EXPECT_EQ(json["autoMicLevel"], true);
    EXPECT_EQ(json["samples"], 48000);
}

// Two paths can name one file through the same text, another spelling, a hard link or a symbolic
// link. A hard link has nothing to resolve, so comparing paths would miss it; the identity of the
// files has to be compared. In the last case out.wav doesn't exist yet, so there only the paths
// can show the clash.
TEST_F(ChainWavTool, RefusesToWriteOverTheInputOrOneOutputOverTheOther) {
    ASSERT_TRUE(write_wav_float(at("in.wav"), tone(4800)));
    std::filesystem::create_hard_link(at("in.wav"), at("hard.wav"));
    std::filesystem::create_symlink(at("in.wav"), at("soft.wav"));
    const std::string original = bytes_of("in.wav");
    struct Case {
        std::string args;
        std::string err;
    };
    for (const Case& c : {
             Case{at("in.wav") + " " + at("in.wav"), "the output " + at("in.wav") + " is the input file"},
             Case{at("in.wav") + " " + dir.string() + "/./in.wav",
                  "the output " + dir.string() + "/./in.wav is the input file"},
             Case{at("in.wav") + " " + at("hard.wav"), "the output " + at("hard.wav") + " is the input file"},
             Case{at("soft.wav") + " " + at("out.wav") + " --summary " + at("in.wav"),
                  "the summary " + at("in.wav") + " is the input file"},
             Case{at("in.wav") + " " + at("out.wav") + " --summary " + at("out.wav"),
                  "the summary and the output are the same file " + at("out.wav")},
         }) {
        const Outcome o = run_tool(c.args);
        EXPECT_EQ(o.status, 2) << c.args;
        EXPECT_EQ(o.err, fmt::format("chain-wav: {}\n", c.err)) << c.args;
    }
    // The refusal must come before anything is written: the input keeps its bytes and no output
    // appears.
    EXPECT_EQ(bytes_of("in.wav"), original);
    EXPECT_FALSE(std::filesystem::exists(at("out.wav")));
}

// The link targets are relative, so they count from the link's folder and not from the tool's
// working directory. One target exists, one doesn't yet, and one link points to itself. The links
// must stay links while the targets get the new data; the old text isn't a WAV file, so reading it
// back as one proves the replacement.
TEST_F(ChainWavTool, WritingThroughALinkReplacesWhatItPointsTo) {
    ASSERT_TRUE(write_wav_float(at("in.wav"), tone(4800)));
    std::filesystem::create_directories(dir / "takes");
    write_file(at("takes/old.wav"), "the previous output");
    std::filesystem::create_symlink("takes/old.wav", at("out.wav"));
    std::filesystem::create_symlink("takes/new.wav", at("dangling.wav"));
    std::filesystem::create_symlink("loop.wav", at("loop.wav"));
    for (const char* link : {"out.wav", "dangling.wav"}) {
        const Outcome o = run_tool(at("in.wav") + " " + at(link) + " --summary " + at("s.json"));
        EXPECT_EQ(o.status, 0) << link << ": " << o.err;
        EXPECT_TRUE(std::filesystem::is_symlink(at(link))) << link;
    }
    for (const char* written : {"takes/old.wav", "takes/new.wav"}) {
        auto out = read_mono_48k(at(written));
        ASSERT_TRUE(out) << written << ": " << out.error();
        EXPECT_EQ(out->size(), 4800u) << written;
    }
    // Temporary files could be left beside the targets too, so this folder is checked as well as
    // the one with the links.
    std::vector<std::string> takes;
    for (const auto& e : std::filesystem::directory_iterator(dir / "takes")) {
        takes.push_back(e.path().filename().string());
    }
    std::sort(takes.begin(), takes.end());
    EXPECT_EQ(takes, (std::vector<std::string>{"new.wav", "old.wav"})) << "no temporary file left";
    EXPECT_EQ(others({"in.wav", "out.wav", "dangling.wav", "loop.wav", "s.json", "takes"}),
              std::vector<std::string>{});

    // A link to itself can't be resolved. That counts as a failed write with status 1, not as a
    // refused argument.
    const Outcome loop = run_tool(at("in.wav") + " " + at("loop.wav"));
    EXPECT_EQ(loop.status, 1);
    EXPECT_EQ(loop.err,
              "chain-wav: cannot write " + at("loop.wav") + ": Too many levels of symbolic links\n");
    EXPECT_TRUE(std::filesystem::is_symlink(at("loop.wav")));
}

// The old texts play the part of earlier results: after each failure they must be intact, with no
// temporary file beside them.
TEST_F(ChainWavTool, AFailedWriteSaysWhyAndLeavesWhatWasThere) {
    ASSERT_TRUE(write_wav_float(at("in.wav"), tone(48000)));
    write_file(at("out.wav"), "the previous output");
    write_file(at("out.wav.json"), "the previous summary");
    // Files may grow to 20 KiB; the signal is ignored so that writes fail with EFBIG.
    const std::string limit = "trap '' XFSZ; ulimit -f 20; ";
    // One second of float samples is 192000 bytes, far above the limit. Without the trap, SIGXFSZ
    // would end the tool before it could report the error.
    const Outcome big = run_tool(at("in.wav") + " " + at("out.wav"), limit);
    EXPECT_EQ(big.status, 1);
    EXPECT_EQ(big.err, "chain-wav: cannot write " + at("out.wav") + ": File too large\n");
    EXPECT_EQ(bytes_of("out.wav"), "the previous output");
    EXPECT_EQ(bytes_of("out.wav.json"), "the previous summary");
    EXPECT_EQ(others({"in.wav", "out.wav", "out.wav.json"}), std::vector<std::string>{});

    // On Linux, /dev/full can be opened but fails writes with ENOSPC. The summary must not appear
    // when the audio could not be written.
    const Outcome full = run_tool(at("in.wav") + " /dev/full --summary " + at("s.json"));
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "chain-wav: cannot write /dev/full: No space left on device\n");
    EXPECT_FALSE(std::filesystem::exists(at("s.json")));

    // Neither file replaces what was there unless both could be written.
    const Outcome summary = run_tool(at("in.wav") + " " + at("out.wav") + " --summary /dev/full");
    EXPECT_EQ(summary.status, 1);
    EXPECT_EQ(summary.err, "chain-wav: cannot write /dev/full: No space left on device\n");
    EXPECT_EQ(bytes_of("out.wav"), "the previous output");
    EXPECT_EQ(others({"in.wav", "out.wav", "out.wav.json"}), std::vector<std::string>{});

    // A missing folder is reported, not created. If only the summary's folder is missing, the
    // existing output must still stay as it was.
    const Outcome folder = run_tool(at("in.wav") + " " + at("missing/out.wav"));
    EXPECT_EQ(folder.status, 1);
    EXPECT_EQ(folder.err,
              "chain-wav: cannot write " + at("missing/out.wav") + ": No such file or directory\n");
    const Outcome summary_folder =
        run_tool(at("in.wav") + " " + at("out.wav") + " --summary " + at("missing/s.json"));
    EXPECT_EQ(summary_folder.status, 1);
    EXPECT_EQ(summary_folder.err,
              "chain-wav: cannot write " + at("missing/s.json") + ": No such file or directory\n");
    EXPECT_EQ(bytes_of("out.wav"), "the previous output");
    EXPECT_EQ(others({"in.wav", "out.wav", "out.wav.json"}), std::vector<std::string>{});
}

TEST_F(ChainWavTool, AFailedSuppressorGivesStatusOneAndTheVoiceUnsuppressed) {
    // A filter order the deep-filter decoder was not built for: the model
    // loads, and its first hop gets coefficients of the wrong shape.
    const std::string tiny = std::string(VLMX_MODELS_DIR) + "/test/dfn3-tiny/";
    auto text = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    std::string config = text(tiny + "config.ini");
    // The length 12 covers "df_order = 5" exactly. If that text were absent, find would give npos
    // and replace would throw, so the test can't go on with an unchanged config.
    config.replace(config.find("df_order = 5"), 12, "df_order = 4");
    const auto archive = sievenet::testing::make_archive({{"enc.onnx", text(tiny + "enc.onnx")},
                                                          {"erb_dec.onnx", text(tiny + "erb_dec.onnx")},
                                                          {"df_dec.onnx", text(tiny + "df_dec.onnx")},
                                                          {"config.ini", config}});
    write_file(at("broken.tar.gz"), std::string(archive.begin(), archive.end()));
    ASSERT_TRUE(write_wav_float(at("in.wav"), tone(24000)));
    const Outcome o = run_tool("--attenuation 12 --suppressor deepfilter --model " + at("broken.tar.gz") +
                               " " + at("in.wav") + " " + at("out.wav"));
    EXPECT_EQ(o.status, 1);
    // The counts follow from the order, at 192 values for each step: the decoder still gives 5 *
    // 192 = 960, while the changed config asks for 4 * 192 = 768.
    EXPECT_EQ(o.err,
              "chain-wav: the noise suppressor failed (the output carries the unsuppressed voice): "
              "broken.tar.gz inference failed: shape mismatch: the deep-filter decoder gave 960 values, "
              "expected 768\n");
    auto out = read_mono_48k(at("out.wav"));
    ASSERT_TRUE(out) << out.error();
    // The failure must not shorten the output: all 24000 samples are there even though the status
    // is 1.
    EXPECT_EQ(out->size(), 24000u);
    std::ifstream summary(at("out.wav.json"));
    EXPECT_GT(nlohmann::json::parse(summary)["reports"]["suppressorStates"]["Failed"].get<int>(), 0);
}

TEST_F(ChainWavTool, HelpExitsCleanly) { EXPECT_EQ(run_tool("--help").status, 0); }

TEST_F(ChainWavTool, BadInputGivesOneLineAndStatusTwo) {
    // 48000 samples make 96000 bytes. Taken as stereo, that is still a whole number of frames,
    // 24000, so the stereo file is refused for its channel count and not for its data size.
    const std::string one_second = pcm16(std::vector<std::int16_t>(48000, 1000));
    write_file(at("rate.wav"), wav_bytes({.rate = 44100, .data = one_second}));
    write_file(at("stereo.wav"), wav_bytes({.channels = 2, .data = one_second}));
    const std::string full = wav_bytes({.data = one_second});
    // The first half keeps the header, whose data size now runs past the end of the file, so
    // opening fails before a sample is read.
    write_file(at("cut.wav"), full.substr(0, full.size() / 2));
    // Longer than the 12 bytes read first, so it is the RIFF comparison that fails, not the read.
    write_file(at("junk.wav"), "definitely not audio");

    struct Case {
        std::string args;
        std::string err;
    };
    const std::string out = fmt::format(" {}", at("out.wav"));
    // The last two cases use the cut file on purpose: the missing argument and the unknown mode
    // must be reported instead of the truncated data, so the arguments are checked before the
    // input is read.
    for (const Case& c : {
             Case{at("missing.wav") + out,
                  "cannot read " + at("missing.wav") + ": No such file or directory"},
             Case{at("rate.wav") + out,
                  "cannot read " + at("rate.wav") + ": the file runs at 44100 Hz; 48000 Hz is needed"},
             Case{at("stereo.wav") + out,
                  "cannot read " + at("stereo.wav") + ": the file has 2 channels; one is needed"},
             Case{at("cut.wav") + out, "cannot read " + at("cut.wav") + ": truncated data chunk"},
             Case{at("junk.wav") + out, "cannot read " + at("junk.wav") + ": not a WAV file"},
             Case{dir.string() + out, "cannot read " + dir.string() + ": Is a directory"},
             Case{at("cut.wav"), "expected an input and an output file (see --help)"},
             Case{"--mode loud " + at("cut.wav") + out, "unknown mode 'loud'"},
         }) {
        const Outcome o = run_tool(c.args);
        EXPECT_EQ(o.status, 2) << c.args;
        EXPECT_EQ(o.err, fmt::format("chain-wav: {}\n", c.err)) << c.args;
    }
    // All cases that name an output share this one, so a single check after the loop covers them.
    EXPECT_FALSE(std::filesystem::exists(at("out.wav")));
}

}  // namespace
