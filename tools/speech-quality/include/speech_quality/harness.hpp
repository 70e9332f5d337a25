// Speech-quality harness: how much a noise suppressor improves noisy speech.
//
// It speaks six sentences in two espeak-ng voices (48 kHz mono, with pauses
// between sentences), mixes them with three sox noises (pink, brown, and a
// mains hum with harmonics over white noise) at 0, 5 and 10 dB SNR, hands
// every mixture to a Processor (usually tools/chain-wav with the options
// under test, see chain_wav()), aligns the output with the clean speech by
// the delay the processor reports, and scores it:
//   - SI-SDR in and out, and their difference (the improvement);
//   - the noise power in the speech pauses in and out, and their difference
//     (the noise reduction in pauses).
// The first half second is left out (warm-up). The fixtures are made in a
// scratch folder on every run and are the same on every run.
//
// Use from a test:
//     auto corpus = speech_quality::build_corpus(scratch);
//     auto rows = speech_quality::evaluate(*corpus, speech_quality::chain_wav(tool, {"--suppressor",
//     "rnnoise"}), scratch);
// or from the command line: speech-quality --chain-wav PATH [--scratch DIR] -- OPTIONS...
#pragma once
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "speech_quality/fixtures.hpp"
#include "speech_quality/metrics.hpp"

namespace speech_quality {

struct Processed {
    std::vector<float> samples;
    std::size_t lag_samples = 0;       // by how much `samples` still lag the input (0: lined up)
    std::size_t reported_latency = 0;  // the delay the processor reports for itself
};

// Turns the 48 kHz mono WAV `input` into `output` (a path it may write).
using Processor = std::function<std::expected<Processed, std::string>(const std::filesystem::path& input,
                                                                      const std::filesystem::path& output)>;

// Runs `tool` (tools/chain-wav) as: tool OPTIONS... INPUT OUTPUT --summary SUMMARY.
// chain-wav lines its output up with the input by the latency it reports
// ("latencySamples" in the summary), so the output is scored as it stands.
Processor chain_wav(std::filesystem::path tool, std::vector<std::string> options);

struct Mixture {
    NoiseKind noise;
    double snr_db;
    std::string name() const;  // "pink 0 dB"
};

// Every noise at 0, 5 and 10 dB.
std::vector<Mixture> standard_mixtures();

struct Corpus {
    std::vector<float> clean;
    std::vector<Mixture> mixtures;
    std::vector<std::vector<float>> noisy;  // one per mixture
};

std::expected<Corpus, std::string> build_corpus(const std::filesystem::path& scratch,
                                                std::span<const Mixture> mixtures = {});

struct Row {
    Mixture mixture;
    Score score;
    std::size_t reported_latency = 0;
};

inline constexpr std::size_t WARMUP_SKIP = RATE / 2;

std::expected<std::vector<Row>, std::string> evaluate(const Corpus& corpus, const Processor& processor,
                                                      const std::filesystem::path& scratch,
                                                      std::size_t skip = WARMUP_SKIP);

// A Markdown table of the rows, with the mean improvements as the last line.
std::string format_table(std::span<const Row> rows);

// The least a suppressor should reach on the mixtures of one noise.
struct Floor {
    NoiseKind noise;
    double si_sdr_gain_db;
    double pause_reduction_db;
};

// Every mixture must report `reported_latency`, have more than 100 pause
// frames to score, and reach the floor of its noise. One line per miss
// ("pink 0 dB: ..."); empty when every row passes.
std::vector<std::string> shortfalls(std::span<const Row> rows, std::size_t reported_latency,
                                    std::span<const Floor> floors);

// The mean SI-SDR improvement over the rows (0 for none).
double mean_si_sdr_gain(std::span<const Row> rows);

}  // namespace speech_quality
