// chain-wav's command line.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "audio_core/pipeline/types.hpp"

namespace chain_wav {

struct Options {
    std::filesystem::path input;
    std::filesystem::path output;
    std::filesystem::path summary;  // defaults to the output with ".json"
    audio_core::pipeline::PipelineMode mode =
        audio_core::pipeline::PipelineMode::named(audio_core::pipeline::PipelineMode::Kind::CleanVoice);
    std::string suppressor = "none";
    std::filesystem::path model;  // --model: a deep-filtering model archive instead of the stored one
    bool auto_mic_level = false;
    float attenuation_db = 100.0f;
    bool per_hop = false;  // write every hop report into the summary
    bool help = false;
};

std::string usage();

// Parses argv[1..]; the error is a one-line message.
std::expected<Options, std::string> parse_options(std::span<const std::string_view> args);

// "original", "cleanVoice", "noiseAddition", "noiseReplacement", "voiceStudio"
// or "custom:" followed by a comma list of noise, voice and background.
std::optional<audio_core::pipeline::PipelineMode> parse_mode(std::string_view text);
std::string mode_name(const audio_core::pipeline::PipelineMode& mode);

}  // namespace chain_wav
