// Noise removal on speech with the deep-filtering model: espeak-ng sentences
// under sox noises through the real chain-wav tool in CleanVoice mode, scored
// against the clean speech and compared with RNNoise on the same mixtures.
#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "speech_quality/harness.hpp"
#include "speech_quality/scratch.hpp"

namespace {

using speech_quality::Floor;
using speech_quality::NoiseKind;

// About two thirds of what the stored model achieves at the hardest SNR of
// each noise.
constexpr Floor FLOORS[] = {
    {NoiseKind::Pink, 5.0, 14.0},
    {NoiseKind::Brown, 7.0, 15.0},
    {NoiseKind::HumAndNoise, 5.0, 17.0},
};

TEST(DeepFilterSpeechQuality, ImprovesEveryMixtureAndBeatsRnnoise) {
    speech_quality::ScratchDir scratch("deepfilter-quality");
    ASSERT_FALSE(scratch.path().empty());
    const auto corpus = speech_quality::build_corpus(scratch.path());
    ASSERT_TRUE(corpus.has_value()) << corpus.error();
    const auto run = [&](const char* suppressor) {
        return speech_quality::evaluate(
            *corpus,
            speech_quality::chain_wav(CHAIN_WAV_EXE, {"--mode", "cleanVoice", "--suppressor", suppressor}),
            scratch.path());
    };
    const auto deep = run("deepfilter");
    ASSERT_TRUE(deep.has_value()) << deep.error();
    const auto rnnoise = run("rnnoise");
    ASSERT_TRUE(rnnoise.has_value()) << rnnoise.error();
    std::cout << "DeepFilterNet3:\n"
              << speech_quality::format_table(*deep) << "\nRNNoise:\n"
              << speech_quality::format_table(*rnnoise);

    ASSERT_EQ(deep->size(), 9u);
    // The model's 1440 samples and the limiter's look-ahead.
    EXPECT_EQ(speech_quality::shortfalls(*deep, 1440 + 96, FLOORS), std::vector<std::string>{});
    EXPECT_GT(speech_quality::mean_si_sdr_gain(*deep), speech_quality::mean_si_sdr_gain(*rnnoise) + 1.0);
}

}  // namespace
