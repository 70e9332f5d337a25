/*
 * Streams a WAV file's samples through the voice pipeline and reports on the run. run_command
 * parses the options, opens the input and both outputs, and hands run_chain_streaming a pair of
 * read and write callbacks; run_chain does the same with vectors. The streaming loop processes one
 * hop at a time, drops the pipeline's latency from the front of the output, and gathers each hop's
 * report in Totals and its timing in Metrics. These become the JSON summary, which is written only
 * after the whole run has succeeded, and the two files are put in place last.
 */
#include "chain_wav/run.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <new>
#include <ostream>

#include "audio_core/pipeline.hpp"
#include "chain_wav/output_file.hpp"
#include "chain_wav/suppressors.hpp"
#include "chain_wav/wav.hpp"
#include "diagnostics/metrics.hpp"
#include "vlmx/text.hpp"

namespace chain_wav {

namespace {

using audio_core::pipeline::HopReport;
using audio_core::pipeline::Pipeline;
using audio_core::pipeline::PipelineConfig;
using audio_core::pipeline::SuppressorState;

// Single-precision values in their shortest form ("0.4456", not the double
// expansion of the float); non-finite values become null.
nlohmann::json f32(float v) {
    if (!std::isfinite(v)) return nullptr;
    // Going through the text gives the double nearest to the short decimal, which the JSON writer
    // then prints in that same short form.
    return std::strtod(vlmx::shortest(v).c_str(), nullptr);
}

nlohmann::json hop_json(const HopReport& r) {
    return {
        {"inputPeak", f32(r.input_peak)},
        {"outputPeak", f32(r.output_peak)},
        {"backgroundPeak", f32(r.background_peak)},
        {"limiterGain", f32(r.limiter_gain)},
        {"voiceGainReductionDb", f32(r.voice_gain_reduction_db)},
        {"agcGainDb", f32(r.agc_gain_db)},
        {"speechLevelDb", f32(r.speech_level_db)},
        {"suppressorState", audio_core::pipeline::to_string(r.suppressor_state)},
        {"ducking", r.ducking},
        {"speech", r.speech},
    };
}

// What the hop reports add up to over the run.
struct Totals {
    float input_peak = 0.0f;
    float output_peak = 0.0f;
    float background_peak = 0.0f;
    // A gain of 1 means no limiting, so this stays at 1 when no hop goes below it.
    float lowest_limiter_gain = 1.0f;
    std::uint64_t limited_hops = 0;
    float max_voice_gain_reduction_db = 0.0f;
    // Both gains start at 0 dB, so the reported range takes in 0: hops at 3 and 6 dB give a min of
    // 0 and a max of 6.
    float min_agc_gain_db = 0.0f;
    float max_agc_gain_db = 0.0f;
    std::uint64_t speech_hops = 0;
    std::uint64_t ducking_hops = 0;
    // One counter for each SuppressorState, indexed by its numeric value. The values have to stay
    // within 0 to 4, and json() walks the same five, so a new state means changing both places.
    std::uint64_t states[5] = {};
    HopReport last;

    void add(const HopReport& r) {
        // The running value is the first argument in these calls. A NaN in a report compares false
        // and leaves it as it was, so one bad hop does not wipe out a total.
        input_peak = std::max(input_peak, r.input_peak);
        output_peak = std::max(output_peak, r.output_peak);
        background_peak = std::max(background_peak, r.background_peak);
        lowest_limiter_gain = std::min(lowest_limiter_gain, r.limiter_gain);
        limited_hops += r.limiter_gain < 1.0f ? 1 : 0;
        max_voice_gain_reduction_db = std::max(max_voice_gain_reduction_db, r.voice_gain_reduction_db);
        min_agc_gain_db = std::min(min_agc_gain_db, r.agc_gain_db);
        max_agc_gain_db = std::max(max_agc_gain_db, r.agc_gain_db);
        speech_hops += r.speech ? 1 : 0;
        ducking_hops += r.ducking ? 1 : 0;
        ++states[static_cast<std::size_t>(r.suppressor_state)];
        // Kept whole because json() also gives the agc gain and speech level at the end of the
        // run.
        last = r;
    }

    nlohmann::json json() const {
        nlohmann::json state_counts = nlohmann::json::object();
        for (std::size_t i = 0; i < 5; ++i) {
            state_counts[std::string(audio_core::pipeline::to_string(static_cast<SuppressorState>(i)))] =
                states[i];
        }
        return {
            {"inputPeak", f32(input_peak)},
            {"outputPeak", f32(output_peak)},
            {"backgroundPeak", f32(background_peak)},
            {"lowestLimiterGain", f32(lowest_limiter_gain)},
            {"limitedHops", limited_hops},
            {"maxVoiceGainReductionDb", f32(max_voice_gain_reduction_db)},
            {"agcGainDb",
             {{"min", f32(min_agc_gain_db)}, {"max", f32(max_agc_gain_db)}, {"last", f32(last.agc_gain_db)}}},
            {"lastSpeechLevelDb", f32(last.speech_level_db)},
            {"speechHops", speech_hops},
            {"duckingHops", ducking_hops},
            {"suppressorStates", state_counts},
        };
    }
};

nlohmann::json metrics_json(const diagnostics::MetricsSnapshot& m) {
    return {
        {"frames", m.frames},          {"p50Us", m.p50_us},       {"p95Us", m.p95_us},
        {"p99Us", m.p99_us},           {"maxUs", m.max_us},       {"meanUs", m.mean_us},
        {"over60ms", m.over_60ms},     {"budgetUs", m.budget_us}, {"load", m.load},
        {"overBudget", m.over_budget},
    };
}

}  // namespace

// Setup comes first and can fail before a sample is read. After that the loop can end early only
// through a callback's error, which is returned with its step so that the caller can tell reading
// from writing; whatever was already passed to streams.write stays written.
std::expected<ChainSummary, ChainError> run_chain_streaming(const Options& options, std::uint64_t samples,
                                                            const ChainStreams& streams) {
    auto setup_error = [](std::string text) {
        return std::unexpected(ChainError{ChainError::Step::Setup, std::move(text)});
    };
    const SuppressorChoice* choice = find_suppressor(options.suppressor);
    if (!choice) return setup_error(fmt::format("unknown suppressor '{}'", options.suppressor));
    // A model archive takes the place of the chosen entry's own make().
    auto suppressor = options.model.empty() ? choice->make(options.attenuation_db)
                                            : make_deepfilter_file(options.model, options.attenuation_db);
    // This tests for an error, not for a null pointer: "none" gives a null suppressor, which is a
    // valid result and is passed on to the pipeline.
    if (!suppressor) return setup_error(suppressor.error());

    PipelineConfig config;
    config.echo = audio_core::pipeline::EchoConfig{};
    config.attenuation_db = options.attenuation_db;
    config.voice = config.voice.validated();
    config.auto_mic_level = options.auto_mic_level;
    config.mode = options.mode;
    auto built = Pipeline::create(config, std::move(*suppressor));
    if (!built) return setup_error(built.error().full_text());
    Pipeline& pipeline = *built;

    const std::size_t hop = pipeline.hop();
    const std::size_t latency = pipeline.dry_delay_samples() + pipeline.limiter_lookahead();
    // Run on past the end by the latency, so that the output lines up with the input.
    const std::uint64_t wanted = samples + latency;
    // Rounded up to whole hops. With a hop of 480, a latency of 1000 and 1000 samples, wanted is
    // 2000 and (2000 + 479) / 480 gives 5 hops.
    const std::uint64_t hops = (wanted + hop - 1) / hop;

    // The reference is silence for the whole run; nothing in this function writes to it.
    std::vector<float> in(hop), reference(hop, 0.0f), out(hop);
    diagnostics::Metrics metrics;
    // The time one hop of audio lasts, which is what its processing is measured against: 480
    // samples at 48000 Hz give 10,000,000 ns. The cast comes first so that the product is worked
    // out in 64 bits.
    const auto budget = std::chrono::nanoseconds(static_cast<std::int64_t>(hop) * 1'000'000'000 /
                                                 audio_core::pipeline::Pipeline::kSampleRate);
    Totals totals;
    nlohmann::json per_hop = nlohmann::json::array();
    std::uint64_t read = 0, produced = 0, written = 0;

    for (std::uint64_t h = 0; h < hops; ++h) {
        // Cleared on every pass, so that a last partial block is padded with silence instead of
        // the previous hop's samples, and the hops past the end of the input push out the delayed
        // tail.
        std::fill(in.begin(), in.end(), 0.0f);
        std::size_t filled = 0;
        // A callback may give fewer samples than asked for, so this goes on until the hop is full
        // or the input is used up. The request never goes past the announced length, so a 0 here
        // means that the input ended too soon.
        while (read < samples && filled < hop) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(hop - filled, samples - read));
            auto got = streams.read(std::span(in).subspan(filled, want));
            if (!got) return std::unexpected(ChainError{ChainError::Step::Read, got.error()});
            if (*got == 0) return std::unexpected(ChainError{ChainError::Step::Read, "truncated data chunk"});
            filled += *got;
            read += *got;
        }
        // Only the pipeline call is timed; reading and writing stay out of the metrics.
        const auto start = std::chrono::steady_clock::now();
        const HopReport report = pipeline.process_with_reference(in, reference, out);
        metrics.record_hop(std::chrono::steady_clock::now() - start, budget);
        totals.add(report);
        if (options.per_hop) per_hop.push_back(hop_json(report));

        // The first `latency` samples come before the input's first one.
        const std::uint64_t skip = produced < latency ? std::min<std::uint64_t>(latency - produced, hop) : 0;
        produced += hop;
        const auto keep = static_cast<std::size_t>(std::min<std::uint64_t>(hop - skip, samples - written));
        if (keep > 0) {
            if (auto w = streams.write(std::span(out).subspan(static_cast<std::size_t>(skip), keep)); !w) {
                return std::unexpected(ChainError{ChainError::Step::Write, w.error()});
            }
            written += keep;
        }
    }

    ChainSummary result;
    nlohmann::json& s = result.summary;
    s["input"] = options.input.string();
    s["output"] = options.output.string();
    s["sampleRate"] = audio_core::pipeline::Pipeline::kSampleRate;
    s["samples"] = samples;
    s["mode"] = mode_name(options.mode);
    s["suppressor"] = options.suppressor;
    s["autoMicLevel"] = options.auto_mic_level;
    s["attenuationDb"] = f32(options.attenuation_db);
    s["hop"] = hop;
    s["hops"] = hops;
    s["latencySamples"] = latency;
    // The count and the last error are reported even when the suppressor recovered;
    // suppressor_failure below is set only when its state at the end is Failed.
    s["suppressorErrors"] = pipeline.suppressor_error_count();
    s["suppressorError"] =
        pipeline.suppressor_error() ? nlohmann::json(*pipeline.suppressor_error()) : nlohmann::json();
    s["reports"] = totals.json();
    s["metrics"] = metrics_json(metrics.snapshot(budget));
    if (options.per_hop) s["perHop"] = std::move(per_hop);
    if (pipeline.suppressor_state() == SuppressorState::Failed) {
        result.suppressor_failure = pipeline.suppressor_error().value_or("the noise suppressor failed");
    }
    return result;
}

// Both callbacks hold references to locals, which is enough because the streaming call is over
// before this returns. The error's step is dropped and only its text is passed on.
std::expected<ChainResult, std::string> run_chain(const Options& options, std::span<const float> input) {
    ChainResult result;
    result.output.reserve(input.size());
    ChainStreams streams{.read = [&](std::span<float> out) -> std::expected<std::size_t, std::string> {
                             const std::size_t n = std::min(out.size(), input.size());
                             std::copy_n(input.begin(), n, out.begin());
                             // Shrinks this function's own copy of the span, so that the next read
                             // goes on from here. The total length was taken before the first
                             // read.
                             input = input.subspan(n);
                             return n;
                         },
                         .write = [&](std::span<const float> samples) -> std::expected<void, std::string> {
                             result.output.insert(result.output.end(), samples.begin(), samples.end());
                             return {};
                         }};
    auto run = run_chain_streaming(options, input.size(), streams);
    if (!run) return std::unexpected(run.error().text);
    result.summary = std::move(run->summary);
    result.suppressor_failure = std::move(run->suppressor_failure);
    return result;
}

namespace {

// Refuses an output that would replace the input or the other output.
std::optional<std::string> clashing_paths(const Options& o) {
    // would_overwrite looks at the files as they are now, so this has to run before an output is
    // created. Each pair is compared, as the summary could replace the input just as the output
    // could.
    if (would_overwrite(o.input, o.output))
        return fmt::format("the output {} is the input file", o.output.string());
    if (would_overwrite(o.input, o.summary))
        return fmt::format("the summary {} is the input file", o.summary.string());
    if (would_overwrite(o.output, o.summary))
        return fmt::format("the summary and the output are the same file {}", o.output.string());
    return std::nullopt;
}

}  // namespace

// Each early return after the outputs are opened leaves their temporary files to the OutputFile
// destructors, so a failed run keeps the files that were there.
int run_command(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
    auto options = parse_options(args);
    if (!options) {
        err << "chain-wav: " << options.error() << "\n";
        return 2;
    }
    if (options->help) {
        out << usage();
        return 0;
    }
    if (auto clash = clashing_paths(*options)) {
        err << "chain-wav: " << *clash << "\n";
        return 2;
    }
    const std::string input_name = options->input.string();
    auto write_failed = [&](const std::filesystem::path& path, const std::string& why) {
        err << "chain-wav: cannot write " << path.string() << ": " << why << "\n";
        return 1;
    };
    // Names the current stage for the catch blocks below, so it has to be updated before each new
    // stage begins.
    std::string_view doing = "reading the input";
    try {
        auto input = open_mono_48k(options->input);
        if (!input) {
            err << "chain-wav: cannot read " << input_name << ": " << input.error() << "\n";
            return 2;
        }
        // The header holds the sample count and goes out before the samples, so the length must be
        // known up front. run_chain_streaming writes exactly as many samples as it is told to
        // read, which keeps the header true.
        auto header = float_wav_header(input->samples(), 48000);
        if (!header) {
            err << "chain-wav: cannot write " << options->output.string() << ": " << header.error() << "\n";
            return 2;
        }
        // Both files are opened first, so that an unwritable summary shows
        // before the run, and both are made ready before either replaces
        // what was there.
        doing = "opening the outputs";
        auto output = OutputFile::create(options->output);
        if (!output) return write_failed(options->output, output.error());
        auto summary = OutputFile::create(options->summary);
        if (!summary) return write_failed(options->summary, summary.error());
        if (auto w = output->write(*header); !w) return write_failed(options->output, w.error());

        doing = "running the voice chain";
        const ChainStreams streams{
            .read = [&](std::span<float> block) { return input->read(block); },
            .write = [&](std::span<const float> samples) { return write_float_samples(*output, samples); }};
        auto run = run_chain_streaming(*options, input->samples(), streams);
        if (!run) {
            // Each case returns, so past this block run holds a summary.
            switch (run.error().step) {
                case ChainError::Step::Setup:
                    err << "chain-wav: " << run.error().text << "\n";
                    return 2;
                case ChainError::Step::Read:
                    err << "chain-wav: cannot read " << input_name << ": " << run.error().text << "\n";
                    return 2;
                case ChainError::Step::Write:
                    return write_failed(options->output, run.error().text);
            }
        }

        doing = "writing the outputs";
        // Both finish() calls come before either commit(), so a full disk shows while the old
        // files are still in place. The two renames remain separate steps: when the second fails,
        // the new output is already there.
        if (auto w = output->finish(); !w) return write_failed(options->output, w.error());
        if (auto w = summary->write(run->summary.dump(2) + "\n"); !w)
            return write_failed(options->summary, w.error());
        if (auto w = summary->finish(); !w) return write_failed(options->summary, w.error());
        if (auto w = output->commit(); !w) return write_failed(options->output, w.error());
        if (auto w = summary->commit(); !w) return write_failed(options->summary, w.error());
        // Comes after the commits: both files are kept and only the exit status tells of the
        // failure.
        if (run->suppressor_failure) {
            err << "chain-wav: the noise suppressor failed (the output carries the unsuppressed voice): "
                << *run->suppressor_failure << "\n";
            return 1;
        }
        return 0;
    } catch (const std::bad_alloc&) {
        err << "chain-wav: out of memory while " << doing << "\n";
        return 1;
    } catch (const std::exception& e) {
        err << "chain-wav: " << doing << " failed: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace chain_wav
