// The runner on real graphs against an offline computation: the same
// features through the three graphs over the whole sequence at once, then
// gains, deep filter and noise floor applied frame by frame from first
// principles.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "onnx_stream/model.hpp"
#include "sievenet/runner.hpp"

namespace {

using sievenet::Complex;
using sievenet::SieveState;
using sievenet::runner::Frames;
using sievenet::runner::RunnerSettings;
using sievenet::runner::SieveParams;
using sievenet::runner::SieveRunner;

const std::string kTiny = std::string(VLMX_MODELS_DIR) + "/test/dfn3-tiny/";

// A file that cannot be opened gives an empty vector and no error here; the failure shows up
// later, when the graph is loaded.
std::vector<std::uint8_t> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

using Edits = std::vector<std::pair<std::string, std::string>>;

// The tiny random-weight model's loose files, or the stored standard archive,
// with text edits to the configuration.
SieveParams model_params(bool standard, const Edits& edits) {
    SieveParams p;
    std::string text;
    if (standard) {
        auto loaded =
            SieveParams::from_file(std::string(VLMX_MODELS_DIR) + "/dfn3/DeepFilterNet3_onnx.tar.gz");
        if (!loaded) {
            throw std::runtime_error(loaded.error().full_text());
        }
        p = std::move(*loaded);
        // The parsed configuration is written back as text so that the same edits work for both
        // models. Entries come out as "key = value" with single spaces, which is the form an edit
        // has to match.
        for (const auto& section : p.config.sections()) {
            text += fmt::format("[{}]\n", section.name());
            for (const auto& [k, v] : section.entries()) {
                text += fmt::format("{} = {}\n", k, v);
            }
        }
    } else {
        p.encoder = read_bytes(kTiny + "enc.onnx");
        p.erb_decoder = read_bytes(kTiny + "erb_dec.onnx");
        p.df_decoder = read_bytes(kTiny + "df_dec.onnx");
        auto bytes = read_bytes(kTiny + "config.ini");
        text.assign(bytes.begin(), bytes.end());
    }
    for (const auto& [from, to] : edits) {
        // Replaces the first occurrence only, and later edits see the result of earlier ones. If
        // the text is not found, replace throws std::out_of_range, so an edit that no longer fits
        // the configuration stops the test instead of being ignored.
        text.replace(text.find(from), from.size(), to);
    }
    p.config = *sievenet::IniDocument::parse(text);
    return p;
}

// Throws on failure, since a helper that returns a value cannot use ASSERT; GoogleTest reports the
// exception as a failed test.
onnx_stream::Model load(const std::vector<std::uint8_t>& bytes, onnx_stream::GraphSpec spec) {
    auto m = onnx_stream::Model::load(std::as_bytes(std::span(bytes)), spec);
    if (!m) {
        throw std::runtime_error(m.error().message());
    }
    return std::move(*m);
}

// Speech-like input: a voiced tone with a slow envelope over some noise.
std::vector<float> test_signal(std::size_t n, unsigned seed) {
    // The seed is fixed, so each run sees the same signal. The 28800 samples used below last 0.6 s
    // at 48 kHz, which is one and a half periods of the 2.5 Hz envelope and covers both loud and
    // nearly silent parts.
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.03f);
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        const double env = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 2.5 * t);
        x[i] = static_cast<float>(0.3 * env * std::sin(2 * std::numbers::pi * 210.0 * t) +
                                  0.1 * env * std::sin(2 * std::numbers::pi * 1330.0 * t)) +
               noise(rng);
    }
    return x;
}

// The edits change the configuration for the runner and the offline side alike, and atten_db goes
// to the runner's settings.
struct EquivalenceCase {
    const char* name;
    bool standard;
    Edits edits;
    float atten_db;
};

void PrintTo(const EquivalenceCase& c, std::ostream* os) { *os << c.name; }

class RunnerEquivalence : public testing::TestWithParam<EquivalenceCase> {};

TEST_P(RunnerEquivalence, MatchesTheWholeSequenceComputation) {
    const auto& c = GetParam();
    // These sizes have to agree with the model's configuration: a 960-point transform gives 481
    // bins, and 32 bands, 96 filtered bins and 5 taps fix the array layouts below.
    const std::size_t hops = 60, hop = 480, n_bins = 481, nb_erb = 32, nb_df = 96, order = 5;

    // Both stages on every hop, so that the decoders see every frame.
    RunnerSettings settings;
    settings.lsnr_min_db = -1e9f;
    settings.lsnr_max_erb_db = 1e9f;
    settings.lsnr_max_df_db = 1e9f;
    settings.atten_lim_db = c.atten_db;
    auto runner = SieveRunner::create(model_params(c.standard, c.edits), settings);
    ASSERT_TRUE(runner) << runner.error().error.full_text();
    // Both delays are read from the runner, so the offline side follows the edited configuration
    // without repeating its numbers.
    const std::size_t la = runner->lookahead();
    const std::size_t conv_la = runner->conv_lookahead();

    const auto x = test_signal(hops * hop, 7);
    std::vector<float> online(hops * hop);
    std::vector<float> online_lsnr;
    for (std::size_t t = 0; t < hops; ++t) {
        auto r = runner->process(Frames<const float>{x.data() + t * hop, 1, hop, hop},
                                 Frames<float>{online.data() + t * hop, 1, hop, hop});
        ASSERT_TRUE(r) << r.error().full_text();
        online_lsnr.push_back(*r);
    }

    // Offline: spectra and features of every frame.
    SieveState state(48000, 960, hop, nb_erb, 2);
    // Both normalisations keep running state, which has to be set up before the first frame.
    // Frames are then analysed strictly in order, because each one builds on the state left by the
    // one before.
    state.init_mean_norm_state();
    state.init_unit_norm_state(nb_df);
    const float alpha = runner->norm_alpha();
    std::vector<std::vector<Complex>> spectra(hops, std::vector<Complex>(n_bins));
    std::vector<float> feat_erb(hops * nb_erb);      // 1 x 1 x T x 32
    std::vector<float> feat_spec(2 * hops * nb_df);  // 1 x 2 x T x 96
    for (std::size_t t = 0; t < hops; ++t) {
        sievenet::frame_analysis(std::span(x).subspan(t * hop, hop), spectra[t], state);
        state.feat_erb(spectra[t], alpha, std::span(feat_erb).subspan(t * nb_erb, nb_erb));
        std::vector<Complex> spec(nb_df);
        sievenet::unit_norm_spec(spectra[t], alpha, spec, state);
        for (std::size_t f = 0; f < nb_df; ++f) {
            feat_spec[t * nb_df + f] = spec[f].real();
            // The feature tensor is planar: real parts of the whole sequence come first, then the
            // imaginary parts, 60 * 96 = 5760 places later. For frame 2 and bin 3 they are at 195
            // and 5955.
            feat_spec[hops * nb_df + t * nb_df + f] = spec[f].imag();
        }
    }

    using onnx_stream::kTime;
    // Built a second time with the same edits, because the first set was handed to the runner.
    const auto params = model_params(c.standard, c.edits);
    // The channel count differs between the two models and also sets the embedding width: 32 * 16
    // / 4 = 128 for the tiny one, 512 for the standard one.
    const auto conv_ch = static_cast<onnx_stream::Dim>(c.standard ? 64 : 16);
    const auto enc =
        load(params.encoder, {{{"feat_erb", {1, 1, kTime, 32}}, {"feat_spec", {1, 2, kTime, 96}}},
                              {"e0", "e1", "e2", "e3", "emb", "c0", "lsnr"}});
    const std::span<const float> enc_in[] = {feat_erb, feat_spec};
    auto e = enc.run_sequence(enc_in, hops);
    ASSERT_TRUE(e) << e.error().message();
    const auto& eo = *e;
    const auto erb = load(params.erb_decoder, {{{"emb", {1, kTime, 32 * conv_ch / 4}},
                                                {"e3", {1, conv_ch, kTime, 8}},
                                                {"e2", {1, conv_ch, kTime, 8}},
                                                {"e1", {1, conv_ch, kTime, 16}},
                                                {"e0", {1, conv_ch, kTime, 32}}},
                                               {},
                                               onnx_stream::OutputReduction::Mean});
    // Inputs are passed by position, so this order must follow the specification above: the
    // embedding first, then the encoder outputs from e3 back to e0.
    const std::span<const float> erb_in[] = {eo[4], eo[3], eo[2], eo[1], eo[0]};
    auto m = erb.run_sequence(erb_in, hops);
    ASSERT_TRUE(m) << m.error().message();
    const auto df =
        load(params.df_decoder,
             {{{"emb", {1, kTime, 32 * conv_ch / 4}}, {"c0", {1, conv_ch, kTime, 96}}}, {"coefs"}});
    const std::span<const float> df_in[] = {eo[4], eo[5]};
    auto coefs = df.run_sequence(df_in, hops);
    ASSERT_TRUE(coefs) << coefs.error().message();

    // Offline filtering: frame t enhances the spectrum analysed conv_la hops
    // before, from the taps over the frames t - (queue - 1) ... t.
    const std::size_t noisy_len = std::max(order, la);
    const auto frame = [&](std::ptrdiff_t i) -> const std::vector<Complex>& {
        // Frames before the start count as silence. The vector is static because a reference to it
        // is returned.
        static const std::vector<Complex> zeros(481);
        return i < 0 ? zeros : spectra[static_cast<std::size_t>(i)];
    };
    const auto lim = runner->atten_lim();
    // Synthesis has a state of its own, used for nothing but turning the enhanced frames back into
    // samples.
    SieveState synth(48000, 960, hop, nb_erb, 2);
    std::vector<float> offline(hops * hop);
    const auto widths = synth.band_widths();
    for (std::size_t t = 0; t < hops; ++t) {
        const auto ti = static_cast<std::ptrdiff_t>(t);
        // A copy, because the gains are applied in place and the stored spectra are still needed
        // unchanged by the filter and the noise floor. With a convolution lookahead of 2 the first
        // two hops start from silence.
        std::vector<Complex> y = frame(ti - static_cast<std::ptrdiff_t>(conv_la));
        std::size_t bin = 0;
        for (std::size_t k = 0; k < nb_erb; ++k) {
            for (std::size_t j = 0; j < widths[k]; ++j, ++bin) {
                // The bin index runs on across the bands, so one gain covers as many neighbouring
                // bins as its band is wide.
                y[bin] *= (*m)[0][t * nb_erb + k];
            }
        }
        // The lowest 96 bins are overwritten with the filter's result, which is computed from the
        // unscaled noisy spectra. The band gains therefore only remain in the bins above.
        for (std::size_t f = 0; f < nb_df; ++f) {
            Complex acc(0.0f, 0.0f);
            for (std::size_t i = 0; i < order; ++i) {
                const auto& xi =
                    frame(ti - static_cast<std::ptrdiff_t>(noisy_len) + 1 + static_cast<std::ptrdiff_t>(i));
                // Coefficients are laid out by frame, bin, tap and then real and imaginary part.
                // Frame 1, bin 2, tap 3 starts at ((96 + 2) * 5 + 3) * 2 = 986.
                const float* cf = (*coefs)[0].data() + ((t * nb_df + f) * order + i) * 2;
                acc += Complex(cf[0], cf[1]) * xi[f];
            }
            y[f] = acc;
        }
        if (lim) {
            // The noisy frame mixed back in is delayed by the overall lookahead, not by the
            // convolution lookahead used for the gains; the two differ when only one of the
            // settings is edited. A limit of 0.25 would give three parts enhanced to one part
            // noisy.
            const auto& r = frame(ti - static_cast<std::ptrdiff_t>(la));
            for (std::size_t b = 0; b < n_bins; ++b) {
                y[b] = y[b] * (1.0f - *lim) + r[b] * *lim;
            }
        }
        // Has to run hop by hop in order, since the state carries the overlap from one frame into
        // the next.
        sievenet::frame_synthesis(y, std::span(offline).subspan(t * hop, hop), synth);
        // The tolerance is relative above a magnitude of 1 and absolute below it: an estimate of
        // 50 may differ by 0.005, one of 0.1 by 0.0001.
        EXPECT_NEAR(online_lsnr[t], eo[6][t], 1e-4f * std::max(1.0f, std::abs(eo[6][t]))) << "hop " << t;
    }
    float worst = 0.0f, peak = 0.0f;
    for (std::size_t i = 0; i < online.size(); ++i) {
        worst = std::max(worst, std::abs(online[i] - offline[i]));
        peak = std::max(peak, std::abs(offline[i]));
    }
    // Without this check two silent outputs would agree perfectly and the comparison would pass
    // without proving anything.
    EXPECT_GT(peak, 1e-3f) << "the comparison needs a signal";
    EXPECT_LT(worst, 1e-4f);
}

// The cases vary the model, the attenuation limit and the two lookaheads. With both lookaheads at
// 0 the gains apply to the current frame. The last case lowers only the convolution lookahead to
// 1, which separates the frame that receives the gains from the delay used for the noise floor, so
// mixing up the two delays would show.
INSTANTIATE_TEST_SUITE_P(Models, RunnerEquivalence,
                         testing::Values(EquivalenceCase{"lookahead_2", false, {}, 100.0f},
                                         EquivalenceCase{"lookahead_2_limited", false, {}, 12.0f},
                                         EquivalenceCase{"standard_model", true, {}, 12.0f},
                                         EquivalenceCase{"lookahead_0",
                                                         false,
                                                         {{"df_lookahead = 2", "df_lookahead = 0"},
                                                          {"conv_lookahead = 2", "conv_lookahead = 0"}},
                                                         100.0f},
                                         EquivalenceCase{"filter_lookahead_only",
                                                         false,
                                                         {{"conv_lookahead = 2", "conv_lookahead = 1"}},
                                                         20.0f}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
