/*
 * Measures a denoiser over a set of noisy mixtures and reports the result. build_corpus() makes
 * the clean speech and one noisy signal per mixture; evaluate() writes each to a WAV, passes it
 * through a Processor and scores what comes back. chain_wav() is the Processor that runs the
 * command-line tool. The rows then go to format_table() for reading, or to shortfalls() for
 * checking against floors. Corpus::noisy and Corpus::mixtures run in parallel and must keep the
 * same order and length.
 */
#include "speech_quality/harness.hpp"

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "speech_quality/command.hpp"
#include "speech_quality/wav.hpp"

namespace speech_quality {

// The g format drops trailing zeros, so 0.0 gives "pink 0 dB".
std::string Mixture::name() const { return fmt::format("{} {:g} dB", noise_name(noise), snr_db); }

std::vector<Mixture> standard_mixtures() {
    std::vector<Mixture> out;
    for (const auto kind : {NoiseKind::Pink, NoiseKind::Brown, NoiseKind::HumAndNoise}) {
        for (const double snr : {0.0, 5.0, 10.0}) out.push_back({kind, snr});
    }
    return out;
}

std::expected<Corpus, std::string> build_corpus(const std::filesystem::path& scratch,
                                                std::span<const Mixture> mixtures) {
    Corpus corpus;
    const auto utterances = standard_utterances();
    auto clean = synthesise_speech(scratch / "speech", utterances);
    if (!clean) return std::unexpected(clean.error());
    corpus.clean = std::move(*clean);
    // An empty list of mixtures stands for the standard nine, three noises at three ratios each.
    corpus.mixtures =
        mixtures.empty() ? standard_mixtures() : std::vector<Mixture>(mixtures.begin(), mixtures.end());
    // Each noise is made once and shared by its ratios, so the nine standard mixtures need three
    // sox runs and differ within a kind only in noise gain.
    std::vector<std::pair<NoiseKind, std::vector<float>>> noises;
    for (const auto& m : corpus.mixtures) {
        auto it =
            std::find_if(noises.begin(), noises.end(), [&](const auto& n) { return n.first == m.noise; });
        if (it == noises.end()) {
            auto noise = make_noise(scratch / "noise", m.noise, corpus.clean.size());
            if (!noise) return std::unexpected(noise.error());
            noises.emplace_back(m.noise, std::move(*noise));
            // emplace_back may move the vector's storage and invalidate the old iterator, so it is
            // set anew to the element just added.
            it = noises.end() - 1;
        }
        corpus.noisy.push_back(mix_at_snr(corpus.clean, it->second, m.snr_db));
    }
    return corpus;
}

namespace {

std::expected<std::size_t, std::string> delay_from_summary(const std::filesystem::path& summary) {
    std::ifstream in(summary);
    if (!in) return std::unexpected(fmt::format("no summary at {}", summary.string()));
    // With exceptions turned off, a parse failure comes back as a discarded value, which is tested
    // next.
    const auto json = nlohmann::json::parse(in, nullptr, false);
    if (json.is_discarded())
        return std::unexpected(fmt::format("the summary {} is not JSON", summary.string()));
    // Only a non-negative integer counts: 576 is accepted, while -1, 576.0 and "576" end in the
    // error below.
    if (json.contains("latencySamples") && json["latencySamples"].is_number_unsigned()) {
        return json["latencySamples"].get<std::size_t>();
    }
    return std::unexpected(fmt::format("the summary {} reports no latency", summary.string()));
}

}  // namespace

// The returned function owns its copies of the tool path and options, so it can outlive the
// caller's. Each call runs the tool with the options first, then the input, the output and a
// summary path.
Processor chain_wav(std::filesystem::path tool, std::vector<std::string> options) {
    return [tool = std::move(tool), options = std::move(options)](
               const std::filesystem::path& input,
               const std::filesystem::path& output) -> std::expected<Processed, std::string> {
        // The summary lies next to the output: mixture0-out.wav gets mixture0-out.json.
        const auto summary = output.parent_path() / (output.stem().string() + ".json");
        std::vector<std::string> argv = {tool.string()};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {input.string(), output.string(), "--summary", summary.string()});
        auto run = run_checked(argv, output.parent_path());
        if (!run) return std::unexpected(run.error());
        auto audio = read_wav(output);
        if (!audio) return std::unexpected(audio.error());
        auto delay = delay_from_summary(summary);
        if (!delay) return std::unexpected(delay.error());
        // The latency in the summary is kept apart from the lag: evaluate() aligns by lag_samples
        // and only passes reported_latency on to the row.
        return Processed{std::move(audio->samples), 0, *delay};
    };
}

// Works through the mixtures in order and stops at the first failure, so a caller gets either a
// row for every mixture or an error, not a partial table.
std::expected<std::vector<Row>, std::string> evaluate(const Corpus& corpus, const Processor& processor,
                                                      const std::filesystem::path& scratch,
                                                      std::size_t skip) {
    std::error_code ec;
    std::filesystem::create_directories(scratch / "runs", ec);
    std::vector<Row> rows;
    for (std::size_t i = 0; i < corpus.mixtures.size(); ++i) {
        const auto in = scratch / "runs" / fmt::format("mixture{}.wav", i);
        const auto out = scratch / "runs" / fmt::format("mixture{}-out.wav", i);
        if (auto w = write_wav(in, corpus.noisy[i], RATE); !w) return std::unexpected(w.error());
        auto processed = processor(in, out);
        if (!processed) {
            // The mixture's name goes in front because the processor knows only file paths.
            return std::unexpected(fmt::format("{}: {}", corpus.mixtures[i].name(), processed.error()));
        }
        rows.push_back(
            {corpus.mixtures[i],
             score(corpus.clean, corpus.noisy[i], processed->samples, processed->lag_samples, skip),
             processed->reported_latency});
    }
    return rows;
}

std::string format_table(std::span<const Row> rows) {
    std::string out =
        "| mixture | latency | SI-SDR in (dB) | SI-SDR out (dB) | SI-SDR gain (dB) | pause noise in (dBFS) | "
        "pause noise out (dBFS) | pause noise reduction (dB) |\n"
        "|---|---:|---:|---:|---:|---:|---:|---:|\n";
    double gain = 0, reduction = 0;
    for (const auto& r : rows) {
        out += fmt::format("| {} | {} | {:.2f} | {:.2f} | {:.2f} | {:.1f} | {:.1f} | {:.1f} |\n",
                           r.mixture.name(), r.reported_latency, r.score.si_sdr_in_db, r.score.si_sdr_out_db,
                           r.score.si_sdr_improvement_db(), r.score.pause_in_db, r.score.pause_out_db,
                           r.score.pause_reduction_db());
        gain += r.score.si_sdr_improvement_db();
        reduction += r.score.pause_reduction_db();
    }
    // The mean row averages the decibel figures themselves, not the powers behind them. Without
    // rows there is nothing to divide by, and only the header is returned.
    if (!rows.empty()) {
        const auto n = static_cast<double>(rows.size());
        out += fmt::format("| mean | | | | {:.2f} | | | {:.1f} |\n", gain / n, reduction / n);
    }
    return out;
}

// Returns one message per missed condition, in row order, and within a row as latency, pause
// count, then floors. An empty result means that all conditions were met.
std::vector<std::string> shortfalls(std::span<const Row> rows, std::size_t reported_latency,
                                    std::span<const Floor> floors) {
    // Exactly 100 frames is still too few; 101 is the least that passes.
    constexpr std::size_t kMinPauseFrames = 100;
    std::vector<std::string> out;
    for (const auto& row : rows) {
        const std::string name = row.mixture.name();
        const Score& s = row.score;
        if (row.reported_latency != reported_latency) {
            out.push_back(fmt::format("{}: reported latency {} instead of {}", name, row.reported_latency,
                                      reported_latency));
        }
        if (s.pause_frames <= kMinPauseFrames) {
            out.push_back(fmt::format("{}: only {} pause frames", name, s.pause_frames));
        }
        for (const Floor& f : floors) {
            // A noise without a floor gets only the latency and pause checks.
            if (f.noise != row.mixture.noise) continue;
            // Written as a negated >= so that a NaN, which compares false with everything, counts
            // as a shortfall. Silence in the pauses both before and after gives such a NaN, as the
            // difference of two infinities.
            if (!(s.si_sdr_improvement_db() >= f.si_sdr_gain_db)) {
                out.push_back(fmt::format("{}: SI-SDR gain {:.2f} dB below {:.1f} dB", name,
                                          s.si_sdr_improvement_db(), f.si_sdr_gain_db));
            }
            if (!(s.pause_reduction_db() >= f.pause_reduction_db)) {
                out.push_back(fmt::format("{}: pause noise reduction {:.1f} dB below {:.1f} dB", name,
                                          s.pause_reduction_db(), f.pause_reduction_db));
            }
        }
    }
    return out;
}

double mean_si_sdr_gain(std::span<const Row> rows) {
    double sum = 0.0;
    for (const auto& row : rows) sum += row.score.si_sdr_improvement_db();
    return rows.empty() ? 0.0 : sum / static_cast<double>(rows.size());
}

}  // namespace speech_quality
