// Synthetic echo scenarios for judging an echo canceller: rooms with
// decaying-noise responses, a far end that may run on a drifting clock,
// spoken far-end and near-end signals, and the measures (ERLE, SI-SDR,
// level change) that tests and benchmarks report.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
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

// The far end as a reference that slips at `at`: from there on it runs
// `shift` samples late (silence fills the gap) or, for a negative shift,
// that many samples early (they are skipped).
std::vector<float> with_reference_step(std::span<const float> far, std::size_t at, std::ptrdiff_t shift);

// Speech from espeak-ng at 48 kHz (through sox), `seconds` long: the text is
// repeated with pauses. The voice names an espeak-ng voice.
std::expected<std::vector<float>, std::string> speech(const std::filesystem::path& folder,
                                                      const std::string& voice, const std::string& text,
                                                      double seconds, double level_dbfs);

// 10 log10(energy of echo / energy of residual) over [from, to).
double erle_db(std::span<const float> echo, std::span<const float> residual, std::size_t from,
               std::size_t to);
// ERLE over windows of `window` samples every `step` samples; windows whose
// echo is quieter than `min_echo_dbfs` (a pause of the far end) are left out.
struct WindowErle {
    std::size_t start = 0;
    double erle_db = 0.0;
};
std::vector<WindowErle> windowed_erle(std::span<const float> echo, std::span<const float> residual,
                                      std::size_t window, std::size_t step, double min_echo_dbfs);

// How the ERLE holds after convergence, in 1 s windows every 0.1 s from
// `from` on: the worst window that starts at least 0.5 s after the step at
// `step_at` or that ends before it (a step of 0 means none), and how long
// after the step windows still fall under `floor_db` (0 when none does).
struct Hold {
    double worst_db = 0.0;
    double recovery_s = 0.0;
};
Hold hold(std::span<const float> echo, std::span<const float> residual, std::size_t from, std::size_t step_at,
          double floor_db);

// Scale-invariant signal-to-distortion ratio of `estimate` against `target`.
double si_sdr_db(std::span<const float> target, std::span<const float> estimate);
// Level of `b` against `a` in dB (energy ratio).
double level_change_db(std::span<const float> a, std::span<const float> b);

// Runs a program with an argument list (no shell), its standard output sent
// to `stdout_path` when one is given; true when it exits 0.
bool run_program(const std::vector<std::string>& argv, const std::filesystem::path& stdout_path = {});

// Runs the echo-wav program `exe` on a microphone and a far end through
// files in `folder`, with further arguments; gives its output with `latency`
// taken off, as long as the microphone, or none when it failed.
std::optional<std::vector<float>> through_echo_wav(const std::string& exe,
                                                   const std::filesystem::path& folder,
                                                   std::span<const float> mic, std::span<const float> far,
                                                   std::size_t latency,
                                                   const std::vector<std::string>& args = {});

}  // namespace echo_wav::scenario
