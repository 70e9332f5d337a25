// Noise removal on speech: espeak-ng sentences under sox noises, through the
// real chain-wav tool in CleanVoice mode with RNNoise.
#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "speech_quality/harness.hpp"
#include "speech_quality/scratch.hpp"

namespace {

using speech_quality::Floor;
using speech_quality::NoiseKind;

// About two thirds of what the built-in model achieves at the worst SNR for
// each noise; the tonal hum sits in the voice band and is the hardest.
constexpr Floor FLOORS[] = {
    {NoiseKind::Pink, 3.0, 15.0},
    {NoiseKind::Brown, 4.0, 18.0},
    {NoiseKind::HumAndNoise, 2.0, 3.0},
};

TEST(RnnoiseSpeechQuality, ImprovesEveryMixtureClearly) {
    speech_quality::ScratchDir scratch("rnnoise-quality");
    ASSERT_FALSE(scratch.path().empty());
    const auto corpus = speech_quality::build_corpus(scratch.path());
    ASSERT_TRUE(corpus.has_value()) << corpus.error();
    const auto rows = speech_quality::evaluate(
        *corpus,
        speech_quality::chain_wav(CHAIN_WAV_EXE, {"--mode", "cleanVoice", "--suppressor", "rnnoise"}),
        scratch.path());
    ASSERT_TRUE(rows.has_value()) << rows.error();
    std::cout << speech_quality::format_table(*rows);
    ASSERT_EQ(rows->size(), 9u);
    // The denoiser's hop and the limiter's look-ahead.
    EXPECT_EQ(speech_quality::shortfalls(*rows, 480 + 96, FLOORS), std::vector<std::string>{});
}

}  // namespace
