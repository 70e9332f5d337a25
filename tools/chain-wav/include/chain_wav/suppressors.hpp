// The noise suppressors chain-wav can build, by name. A new suppressor is
// one more entry in suppressor_choices().
#pragma once
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "audio_core/suppressor.hpp"

namespace chain_wav {

struct SuppressorChoice {
    std::string_view name;
    std::string_view description;
    // Builds the suppressor (nullptr for none); the error is a one-line text.
    std::expected<std::unique_ptr<audio_core::suppressor::NoiseSuppressor>, std::string> (*make)(
        float attenuation_db);
};

std::span<const SuppressorChoice> suppressor_choices();
const SuppressorChoice* find_suppressor(std::string_view name);

// The deep-filtering suppressor with the model archive at `model`.
std::expected<std::unique_ptr<audio_core::suppressor::NoiseSuppressor>, std::string> make_deepfilter_file(
    const std::filesystem::path& model, float attenuation_db);

}  // namespace chain_wav
