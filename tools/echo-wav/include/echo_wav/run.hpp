// echo-wav: a microphone recording and the far end that played into the room
// go through the echo canceller frame by frame; the cleaned recording is
// written and the canceller's statistics are printed as JSON.
#pragma once
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "echo_cancellation/canceller.hpp"

namespace echo_wav {

struct Options {
    std::filesystem::path mic;
    std::filesystem::path reference;
    std::filesystem::path output;
    float strength = 0.5f;
    bool stage = false;  // through the voice chain's echo stage instead
    bool help = false;
};

std::string usage();
std::expected<Options, std::string> parse_options(std::span<const std::string_view> args);

struct Result {
    std::vector<float> output;  // as long as the microphone, delayed by the latency
    echo_cancellation::canceller::EchoStats stats;
    std::size_t latency_samples = 0;
};

// Runs whole 480-sample frames (a short last frame is padded with silence,
// a short reference too) through one canceller.
Result cancel(std::span<const float> mic, std::span<const float> reference, float strength);
// The same through a voice chain that holds only its echo stage (mode
// "original": no suppressor, enhancer or layers; its limiter stays).
Result cancel_in_stage(std::span<const float> mic, std::span<const float> reference, float strength);

// The statistics as one JSON object.
std::string stats_json(const Result& result);

// The whole command: 0 on success, 1 on a bad file, 2 on bad arguments.
int run_command(std::span<const std::string_view> args, std::ostream& out, std::ostream& err);

}  // namespace echo_wav
