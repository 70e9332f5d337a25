// Synthetic echo scenarios for judging an echo canceller: rooms with
// decaying-noise responses, a far end that may run on a drifting clock,
// spoken far-end and near-end signals, and the measures (ERLE, SI-SDR,
// level change) that tests and benchmarks report.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace echo_wav::scenario {

inline constexpr std::uint32_t kRate = 48000;

// An exponentially decaying noise response reaching −60 dB after rt60
// seconds, with the given broadband echo path gain (sum of squares).
std::vector<float> room_response(double rt60_s, double path_gain, std::uint32_t seed);

// The far end as the microphone hears it: through the room, `delay_ms`
// later, on a clock that runs drift_ppm fast (positive) or slow relative to
// the far end's.
std::vector<float> echo_of(std::span<const float> far, std::span<const float> response, double delay_ms,
                           double drift_ppm);

// Speech from espeak-ng at 48 kHz (through sox), `seconds` long: the text is
// repeated with pauses. The voice names an espeak-ng voice.
std::expected<std::vector<float>, std::string> speech(const std::filesystem::path& folder,
                                                      const std::string& voice, const std::string& text,
                                                      double seconds, double level_dbfs);

// 10 log10(energy of echo / energy of residual) over [from, to).
double erle_db(std::span<const float> echo, std::span<const float> residual, std::size_t from,
               std::size_t to);
// Scale-invariant signal-to-distortion ratio of `estimate` against `target`.
double si_sdr_db(std::span<const float> target, std::span<const float> estimate);
// Level of `b` against `a` in dB (energy ratio).
double level_change_db(std::span<const float> a, std::span<const float> b);

// Runs a program with an argument list (no shell), its standard output sent
// to `stdout_path` when one is given; true when it exits 0.
bool run_program(const std::vector<std::string>& argv, const std::filesystem::path& stdout_path = {});

}  // namespace echo_wav::scenario
