/*
 * Checks DeepFilterSuppressor through its public calls: creation from embedded weights or an
 * archive file, the error texts of refused models, the timing figures, the attenuation limit and
 * the processing of hops. Many tests pack a small archive from a test model folder, change its
 * config text with a string edit, write it to a scratch folder and hand the path to create(). The
 * Scratch object has to outlive that call, because its destructor deletes the folder. Refusals are
 * examined on the returned std::expected; where a model is needed, must() unwraps it or throws the
 * full error text, which gtest reports as a failure.
 */
#include "noise_suppression/deep_filter.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "sievenet/testing/archive_builder.hpp"
#include "vlmx/testing/alloc_counter.hpp"

namespace {

namespace fs = std::filesystem;
using noise_suppression::DeepFilterSuppressor;
using noise_suppression::ModelSource;

// The build has to define the macro. Paths are appended with a leading slash, so it needs no
// trailing one.
const std::string kModels = VLMX_MODELS_DIR;

// A scratch folder removed with the fixture.
class Scratch {
public:
    // The process id keeps test programs that run at the same time apart. Within one process every
    // Scratch names the same folder, so only one should be alive at a time: the first to go would
    // delete the other's files.
    Scratch() : dir_(fs::temp_directory_path() / fmt::format("deep-filter-test-{}", ::getpid())) {
        fs::create_directories(dir_);
    }
    ~Scratch() { fs::remove_all(dir_); }
    const fs::path& dir() const { return dir_; }

    // The stream is closed by the time the caller gets the path, so create() finds the bytes
    // flushed. The name reaches the file system as given, which the invalid UTF-8 case below
    // relies on.
    fs::path write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
        const fs::path path = dir_ / name;
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

private:
    fs::path dir_;
};

// Binary mode keeps the ONNX bytes unchanged. A file that cannot be opened gives an empty string,
// since the iterator is then at its end from the start.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The tiny test model's graphs with its configuration changed by `edit`.
std::vector<std::uint8_t> tiny_archive(const std::function<std::string(std::string)>& edit) {
    const std::string dir = kModels + "/test/dfn3-tiny/";
    // The three graphs go in as they are and just config.ini passes through the edit, so a refusal
    // comes from the changed text and not from the weights.
    return sievenet::testing::make_archive({{"enc.onnx", read_text(dir + "enc.onnx")},
                                            {"erb_dec.onnx", read_text(dir + "erb_dec.onnx")},
                                            {"df_dec.onnx", read_text(dir + "df_dec.onnx")},
                                            {"config.ini", edit(read_text(dir + "config.ini"))}});
}

// Changes the first match only and returns the text untouched when there is none. If a pattern no
// longer occurs in the config, the refusal tests fail at ASSERT_FALSE, because the unedited model
// loads, instead of passing without testing anything.
std::string replace(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    if (at != std::string::npos) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Takes the result by value so that the pointer can be moved out of it. It throws because gtest's
// ASSERT macros only work in functions that return void.
std::unique_ptr<DeepFilterSuppressor> must(
    std::expected<std::unique_ptr<DeepFilterSuppressor>, vlmx::Error> s) {
    if (!s) {
        throw std::runtime_error(s.error().full_text());
    }
    return std::move(*s);
}

TEST(DeepFilterSuppressor, LowLatencyEmbeddedModelIsMissingFromThisBuild) {
    // The error below exists only in a build without the low-latency model. The test for builds
    // that have it skips on the opposite condition, so one of the two runs in any build.
    if (DeepFilterSuppressor::has_embedded_low_latency_model()) {
        GTEST_SKIP() << "this build embeds a low-latency model";
    }
    auto s = DeepFilterSuppressor::create(ModelSource::Embedded{true}, 12.0f);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().full_text(),
              "embedded DeepFilterNet3-LL weights are unreadable: this build carries no low-latency model");
}

TEST(DeepFilterSuppressor, MissingFileCannotBeLoaded) {
    auto s = DeepFilterSuppressor::create(ModelSource::File{"/nonexistent/models/custom.tar.gz"}, 12.0f);
    ASSERT_FALSE(s);
    // full_text() joins the whole chain of causes, outermost first: the path, the archive reader's
    // text, then the system's reason.
    EXPECT_EQ(s.error().full_text(),
              "cannot load model /nonexistent/models/custom.tar.gz: Could not open model tar file.: "
              "No such file or directory");
}

// `name` is the text expected in the message, which can differ from the name on disk.
struct NameCase {
    const char* label;
    std::string file;    // written in the scratch folder
    std::string suffix;  // appended to the path handed over
    std::string name;
};

// gtest finds this by argument-dependent lookup and prints the label in place of a byte dump of
// the struct.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

class ModelFileName : public testing::TestWithParam<NameCase> {};

TEST_P(ModelFileName, NamesTheModelInItsMessages) {
    const auto& c = GetParam();
    Scratch scratch;
    // An archive without a filter section: refused before any graph is read.
    const auto path = scratch.write(
        c.file, sievenet::testing::make_archive({{"config.ini", "[train]\nmodel = deepfilternet3\n"}}));
    auto s = DeepFilterSuppressor::create(ModelSource::File{path.native() + c.suffix}, 12.0f);
    ASSERT_FALSE(s);
    // message() is the outer text without its causes, so the detail about the absent section is
    // not pinned here.
    EXPECT_EQ(s.error().message(),
              fmt::format("model '{}' has an invalid or incomplete configuration", c.name));
}

// The byte FF can't occur in valid UTF-8, so the message has to show the replacement character
// U+FFFD, encoded as EF BF BD, in its place. The file itself is still opened under its raw name.
INSTANTIATE_TEST_SUITE_P(Paths, ModelFileName,
                         testing::Values(NameCase{"plain", "custom.tar.gz", "", "custom.tar.gz"},
                                         NameCase{"invalid_utf8", "m\xff.tar.gz", "",
                                                  "m\xEF\xBF\xBD.tar.gz"}),
                         [](const auto& info) { return std::string(info.param.label); });

// `embedded` picks the source and the rest is what the model must report: delay in samples,
// warm-up in frames, then the look-ahead and the sizes of the runner's two sets of spectra.
struct ModelCase {
    const char* label;
    bool embedded;
    std::string name;
    std::size_t delay, warmup, lookahead, delayed, noisy;
};

void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.label; }

class StoredModel : public testing::TestWithParam<ModelCase> {};

TEST_P(StoredModel, ReportsItsTiming) {
    const auto& c = GetParam();
    auto s =
        must(c.embedded ? DeepFilterSuppressor::create(ModelSource::Embedded{false}, 12.0f)
                        : DeepFilterSuppressor::create(
                              ModelSource::File{kModels + "/test/dfn3-ll-random/enh37_onnx.tar.gz"}, 12.0f));
    EXPECT_EQ(s->name(), c.name);
    EXPECT_EQ(s->sample_rate(), 48000u);
    EXPECT_EQ(s->hop_size(), 480u);
    EXPECT_EQ(s->delay_samples(), c.delay);
    EXPECT_EQ(s->warmup_frames(), c.warmup);
    EXPECT_EQ(s->runner().lookahead(), c.lookahead);
    EXPECT_EQ(s->runner().delayed_spectra().size(), c.delayed);
    EXPECT_EQ(s->runner().noisy_spectra().size(), c.noisy);
    std::vector<float> in(480), out(480);
    for (std::size_t i = 0; i < in.size(); ++i) {
        in[i] = 0.1f * std::sin(0.05f * static_cast<float>(i));
    }
    // Twelve hops go past the longer of the two warm-ups, 9 frames, so the output checked
    // afterwards comes from a model in steady running.
    for (int k = 0; k < 12; ++k) {
        ASSERT_TRUE(s->process(in, out)) << k;
    }
    for (float v : out) {
        ASSERT_TRUE(std::isfinite(v));
    }
}

// In both rows the delay is 480 * (lookahead + 1): 480 * 3 = 1440 and 480 * 1 = 480. The
// look-ahead also accounts for the two extra delayed spectra, 7 against 5, and the two extra
// warm-up frames, 9 against 7.
INSTANTIATE_TEST_SUITE_P(Models, StoredModel,
                         testing::Values(ModelCase{"standard", true, "DeepFilterNet3", 1440, 9, 2, 7, 5},
                                         ModelCase{"low_latency", false, "enh37_onnx.tar.gz", 480, 7, 0, 5,
                                                   5}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(DeepFilterSuppressor, EmbeddedLowLatencyModelWhenTheBuildCarriesOne) {
    if (!DeepFilterSuppressor::has_embedded_low_latency_model()) {
        GTEST_SKIP() << "this build carries no low-latency model";
    }
    auto s = must(DeepFilterSuppressor::create(ModelSource::Embedded{true}, 12.0f));
    EXPECT_EQ(s->name(), "DeepFilterNet3-LL");
    EXPECT_EQ(s->hop_size(), 480u);
    // One hop, as for the low-latency archive in the table above.
    EXPECT_EQ(s->delay_samples(), 480u);
    EXPECT_EQ(s->warmup_frames(), 7u);
}

// `lim` is a linear gain, and nullopt means that no limit is applied.
struct LimitCase {
    float db;
    std::optional<float> lim;
};

TEST(DeepFilterSuppressor, LimitsAreRaisedToHalfADecibelAndNonFiniteMeansNone) {
    Scratch scratch;
    const auto path = scratch.write("tiny.tar.gz", tiny_archive([](std::string t) { return t; }));
    const float inf = std::numeric_limits<float>::infinity();
    // The gain is 10^(-|dB| / 20) with |dB| raised to at least 0.5. So 0 and -0.2 both count as
    // 0.5 dB, 10^(-0.025) = 0.9441, and -12 gives 10^(-0.6) = 0.2512, the sign being ignored.
    const LimitCase cases[] = {{0.0f, 0.9441f},
                               {-0.2f, 0.9441f},
                               {inf, std::nullopt},
                               {std::numeric_limits<float>::quiet_NaN(), std::nullopt},
                               {-12.0f, 0.2512f}};
    for (const auto& c : cases) {
        auto built = must(DeepFilterSuppressor::create(ModelSource::File{path}, c.db));
        // Starts from 30 dB, a value none of the cases uses, so the setter has to change something
        // before it can match the suppressor built with the limit.
        auto changed = must(DeepFilterSuppressor::create(ModelSource::File{path}, 30.0f));
        changed->set_attenuation_limit_db(c.db);
        for (const auto* s : {built.get(), changed.get()}) {
            // Has to be an ASSERT: the next check dereferences the optional.
            ASSERT_EQ(s->runner().atten_lim().has_value(), c.lim.has_value()) << c.db;
            if (c.lim) {
                EXPECT_NEAR(*s->runner().atten_lim(), *c.lim, 1e-4f) << c.db;
            }
        }
    }
}

TEST(DeepFilterSuppressor, RefusesFramesOfTheWrongLength) {
    Scratch scratch;
    auto s = must(DeepFilterSuppressor::create(
        ModelSource::File{scratch.write("tiny.tar.gz", tiny_archive([](std::string t) { return t; }))},
        12.0f));
    std::vector<float> in(479), out(480);
    auto r = s->process(in, out);
    ASSERT_FALSE(r);
    // The model is named by its file name alone, without the scratch folder.
    EXPECT_EQ(r.error().full_text(), "tiny.tar.gz needs frames of 480 samples, got 479 in / 480 out");
}

TEST(DeepFilterSuppressor, ProcessesInPlaceAsWellAsIntoAnotherBuffer) {
    Scratch scratch;
    const auto path = scratch.write("tiny.tar.gz", tiny_archive([](std::string t) { return t; }));
    auto apart = must(DeepFilterSuppressor::create(ModelSource::File{path}, 20.0f));
    auto in_place = must(DeepFilterSuppressor::create(ModelSource::File{path}, 20.0f));
    std::vector<float> in(480), out(480), buffer(480);
    for (int k = 0; k < 30; ++k) {
        for (std::size_t i = 0; i < in.size(); ++i) {
            // The sine runs on across hops through k * 480 + i, while the second term depends on i
            // alone and repeats in each hop.
            in[i] = 0.2f * std::sin(0.031f * static_cast<float>(k * 480 + i)) +
                    0.01f * std::cos(1.7f * static_cast<float>(i * i));
        }
        // Needed on each round, since the previous in-place call left its output in the buffer.
        std::copy(in.begin(), in.end(), buffer.begin());
        ASSERT_TRUE(apart->process(in, out));
        ASSERT_TRUE(in_place->process(buffer, buffer));
        // Exact equality is intended: both suppressors do the same arithmetic on the same history,
        // so any difference means that output was written before the input had been used.
        ASSERT_EQ(buffer, out) << "hop " << k;
    }
}

TEST(DeepFilterSuppressor, AllocatesNothingPerHop) {
    auto s = must(DeepFilterSuppressor::create(ModelSource::Embedded{false}, 12.0f));
    std::vector<float> in(480 * 40), out(480);
    for (std::size_t i = 0; i < in.size(); ++i) {
        // Speech-like bursts over a noise floor, so that the stages come and go.
        const float t = static_cast<float>(i) / 48000.0f;
        // The envelope climbs from 0 to its peak near 0.26 s and falls back to 0 where the 0.4 s
        // of input wrap around. The modulo is taken on integers, before the cast, because a float
        // could not hold i * i finely enough for the sine.
        in[i] = 0.2f * std::max(0.0f, std::sin(6.0f * t)) *
                    std::sin(2.0f * std::numbers::pi_v<float> * 190.0f * t) +
                0.003f * std::sin(1.3f * static_cast<float>(i * i % 7919));
    }
    // Loops over the 40 prepared hops: k = 45 reads hop 5, from sample 2400.
    const auto hop = [&](std::size_t k) { return std::span<const float>(in).subspan((k % 40) * 480, 480); };
    for (std::size_t k = 0; k < 20; ++k) {
        ASSERT_TRUE(s->process(hop(k), out));
    }
    // Counting starts after 20 hops, so allocations made once at the start are left out. The 200
    // hops that follow pass over the input five times.
    vlmx::testing::AllocationScope scope;
    for (std::size_t k = 20; k < 220; ++k) {
        ASSERT_TRUE(s->process(hop(k), out));
    }
    EXPECT_EQ(scope.count(), 0u);
}

TEST(DeepFilterSuppressor, RefusesALookAheadAsLongAsTheFilter) {
    Scratch scratch;
    // A look-ahead as long as the filter leaves no reference frame to mix
    // the noise floor from: every hop would fault, so the model is refused.
    const auto path = scratch.write("broken.tar.gz", tiny_archive([](std::string t) {
                                        // The message shows a df_order of 5, and the look-ahead
                                        // must be strictly below it, so 5 is the smallest value
                                        // refused.
                                        return replace(std::move(t), "df_lookahead = 2", "df_lookahead = 5");
                                    }));
    auto s = DeepFilterSuppressor::create(ModelSource::File{path}, 12.0f);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().full_text(),
              "model 'broken.tar.gz' has an invalid or incomplete configuration: lookahead 5 (the larger of "
              "conv_lookahead and df_lookahead) is not below df_order 5");
}

// `from` and `to` are the edit made to the config, and `message` is the full error text it must
// lead to.
struct FrameCase {
    const char* label;
    std::string from, to;
    std::string message;
};

void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.label; }

class ModelFrame : public testing::TestWithParam<FrameCase> {};

TEST_P(ModelFrame, MustBeTheVoiceChainsHop) {
    const auto& c = GetParam();
    Scratch scratch;
    const auto path = scratch.write(
        "m.tar.gz", tiny_archive([&](std::string t) { return replace(std::move(t), c.from, c.to); }));
    auto s = DeepFilterSuppressor::create(ModelSource::File{path}, 12.0f);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().full_text(), c.message);
}

// The first three configs are valid in themselves but do not fit the voice chain; the two zeros
// fail the earlier range check and get its message. The long hop doubles fft_size as well, and its
// pattern spans a line break, so the two settings must stay on adjacent lines in config.ini.
INSTANTIATE_TEST_SUITE_P(
    Configs, ModelFrame,
    testing::Values(
        FrameCase{
            "short_hop", "hop_size = 480", "hop_size = 240",
            "model 'm.tar.gz' runs 240-sample hops at 48000 Hz; the voice chain needs 480-sample hops at "
            "48000 Hz"},
        FrameCase{
            "long_hop", "fft_size = 960\nhop_size = 480", "fft_size = 1920\nhop_size = 960",
            "model 'm.tar.gz' runs 960-sample hops at 48000 Hz; the voice chain needs 480-sample hops at "
            "48000 Hz"},
        FrameCase{
            "other_rate", "sr = 48000", "sr = 16000",
            "model 'm.tar.gz' runs 480-sample hops at 16000 Hz; the voice chain needs 480-sample hops at "
            "48000 Hz"},
        FrameCase{
            "no_rate", "sr = 48000", "sr = 0",
            "model 'm.tar.gz' has an invalid or incomplete configuration: sr = 0 is outside its allowed "
            "range 8000 to 192000"},
        FrameCase{"no_hop", "hop_size = 480", "hop_size = 0",
                  "model 'm.tar.gz' has an invalid or incomplete configuration: hop_size = 0 is outside its "
                  "allowed range 1 to 4096"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(DeepFilterSuppressor, ReportsRunnerErrorsWithTheModelName) {
    Scratch scratch;
    const auto bad_type =
        scratch.write("t.tar.gz", tiny_archive([](std::string t) {
                          return replace(std::move(t), "model = deepfilternet3", "model = deepfilternet2");
                      }));
    auto s = DeepFilterSuppressor::create(ModelSource::File{bad_type}, 12.0f);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().full_text(),
              "cannot initialise model 't.tar.gz': DeepFilterNet2 models are deprecated. "
              "Please use version v0.3.1 for these models.");

    // This archive has a valid config but a zero-byte encoder and no decoders. The test pins the
    // outer text and asks for at least one cause, without fixing its wording.
    const auto empty_encoder = scratch.write(
        "e.tar.gz",
        sievenet::testing::make_archive(
            {{"enc.onnx", ""}, {"config.ini", read_text(kModels + "/test/dfn3-tiny/config.ini")}}));
    auto e = DeepFilterSuppressor::create(ModelSource::File{empty_encoder}, 12.0f);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "cannot initialise model 'e.tar.gz'");
    EXPECT_FALSE(e.error().causes().empty());
}

}  // namespace
