// Test material made on the spot: sentences spoken by espeak-ng, noises made
// by sox, and mixtures of the two at a chosen signal-to-noise ratio. All at
// 48 kHz mono.
#pragma once
#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace speech_quality {

inline constexpr std::uint32_t RATE = 48000;

struct Utterance {
    std::string voice;  // an espeak-ng voice name
    std::string text;
};

// Six sentences, alternating between a lower and a higher voice.
std::vector<Utterance> standard_utterances();

// Speaks each utterance, resamples it to 48 kHz and joins them with
// `pause_s` of silence between them, `lead_s` before and after; the result is
// scaled to a peak of `peak`.
std::expected<std::vector<float>, std::string> synthesise_speech(const std::filesystem::path& scratch,
                                                                 std::span<const Utterance> utterances,
                                                                 double pause_s = 0.6, double lead_s = 1.0,
                                                                 float peak = 0.3f);

enum class NoiseKind { Pink, Brown, HumAndNoise };
std::string_view noise_name(NoiseKind kind);

// `samples` of the noise, the same on every run.
std::expected<std::vector<float>, std::string> make_noise(const std::filesystem::path& scratch,
                                                          NoiseKind kind, std::size_t samples);

// clean + g * noise, g chosen so that the power ratio over the whole length is `snr_db`.
std::vector<float> mix_at_snr(std::span<const float> clean, std::span<const float> noise, double snr_db);

}  // namespace speech_quality
