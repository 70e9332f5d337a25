// Noise removal on speech with the deep-filtering model: espeak-ng sentences
// under sox noises through the real chain-wav tool in CleanVoice mode, scored
// against the clean speech and compared with RNNoise on the same mixtures.
#include <gtest/gtest.h>

#include <iostream>
#include <numeric>
#include <string>

#include "speech_quality/harness.hpp"
#include "speech_quality/scratch.hpp"

namespace {

using speech_quality::NoiseKind;

struct Floor {
    NoiseKind noise;
    double si_sdr_gain_db;
    double pause_reduction_db;
};

// About two thirds of what the stored model achieves at the hardest SNR of
// each noise.
constexpr Floor FLOORS[] = {
    {NoiseKind::Pink, 5.0, 14.0},
    {NoiseKind::Brown, 7.0, 15.0},
    {NoiseKind::HumAndNoise, 5.0, 17.0},
};

double mean_si_sdr_gain(const std::vector<speech_quality::Row>& rows) {
    double sum = 0.0;
    for (const auto& row : rows) sum += row.score.si_sdr_improvement_db();
    return rows.empty() ? 0.0 : sum / static_cast<double>(rows.size());
}

TEST(DeepFilterSpeechQuality, ImprovesEveryMixtureAndBeatsRnnoise) {
    speech_quality::ScratchDir scratch("deepfilter-quality");
    ASSERT_FALSE(scratch.path().empty());
    const auto corpus = speech_quality::build_corpus(scratch.path());
    ASSERT_TRUE(corpus.has_value()) << corpus.error();
    const auto run = [&](const char* suppressor) {
        return speech_quality::evaluate(
            *corpus, speech_quality::chain_wav(CHAIN_WAV_EXE, {"--mode", "cleanVoice", "--suppressor", suppressor}),
            scratch.path());
    };
    const auto deep = run("deepfilter");
    ASSERT_TRUE(deep.has_value()) << deep.error();
    const auto rnnoise = run("rnnoise");
    ASSERT_TRUE(rnnoise.has_value()) << rnnoise.error();
    std::cout << "DeepFilterNet3:\n" << speech_quality::format_table(*deep) << "\nRNNoise:\n"
              << speech_quality::format_table(*rnnoise);

    ASSERT_EQ(deep->size(), 9u);
    for (const auto& row : *deep) {
        const auto& s = row.score;
        // The model's 1440 samples and the limiter's look-ahead.
        EXPECT_EQ(row.reported_latency, 1440u + 96u) << row.mixture.name();
        EXPECT_GT(s.pause_frames, 100u) << row.mixture.name();
        for (const Floor& f : FLOORS) {
            if (f.noise != row.mixture.noise) continue;
            EXPECT_GE(s.si_sdr_improvement_db(), f.si_sdr_gain_db) << row.mixture.name();
            EXPECT_GE(s.pause_reduction_db(), f.pause_reduction_db) << row.mixture.name();
        }
    }
    EXPECT_GT(mean_si_sdr_gain(*deep), mean_si_sdr_gain(*rnnoise) + 1.0);
}

}  // namespace
