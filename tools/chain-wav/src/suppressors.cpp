/*
 * Keeps a constant table of named factories that build a noise suppressor from an attenuation in
 * decibels. A caller lists the table or looks up one entry, then calls that entry's factory, which
 * gives the suppressor or an error text. A model file also needs a path, which the factories'
 * common signature has no room for, so it has a separate entry point.
 */
#include "chain_wav/suppressors.hpp"

#include <array>

#include "noise_suppression/deep_filter.hpp"
#include "noise_suppression/rnnoise.hpp"

namespace chain_wav {

namespace {

// Null is a success value here, not an error: test the expected first, then the pointer.
std::expected<std::unique_ptr<audio_core::suppressor::NoiseSuppressor>, std::string> make_none(float) {
    return nullptr;
}

std::expected<std::unique_ptr<audio_core::suppressor::NoiseSuppressor>, std::string> make_deepfilter(
    float attenuation_db) {
    auto s = noise_suppression::DeepFilterSuppressor::create(noise_suppression::ModelSource::Embedded{false},
                                                             attenuation_db);
    if (!s) return std::unexpected(s.error().full_text());
    return std::move(*s);
}

std::expected<std::unique_ptr<audio_core::suppressor::NoiseSuppressor>, std::string> make_rnnoise(
    float attenuation_db) {
    return std::make_unique<noise_suppression::rnnoise::RnnoiseSuppressor>(attenuation_db);
}

constexpr std::array kChoices = {
    SuppressorChoice{"none", "no noise suppressor (480-sample hops)", &make_none},
    SuppressorChoice{"rnnoise", "RNNoise recurrent-network denoiser (480-sample hops)", &make_rnnoise},
    SuppressorChoice{"deepfilter", "DeepFilterNet3, the stored standard model (or --model FILE)",
                     &make_deepfilter},
};

}  // namespace

std::span<const SuppressorChoice> suppressor_choices() { return kChoices; }

// The match is exact and case-sensitive. The pointer refers to the constant table, so it stays
// valid and must not be freed; an unknown name gives null.
const SuppressorChoice* find_suppressor(std::string_view name) {
    for (const SuppressorChoice& c : kChoices) {
        if (c.name == name) return &c;
    }
    return nullptr;
}

std::expected<std::unique_ptr<audio_core::suppressor::NoiseSuppressor>, std::string> make_deepfilter_file(
    const std::filesystem::path& model, float attenuation_db) {
    auto s = noise_suppression::DeepFilterSuppressor::create(noise_suppression::ModelSource::File{model},
                                                             attenuation_db);
    if (!s) return std::unexpected(s.error().full_text());
    return std::move(*s);
}

}  // namespace chain_wav
