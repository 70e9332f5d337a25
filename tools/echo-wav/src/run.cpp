/*
 * Cleans the echo out of a microphone recording with the help of a reference recording.
 * run_command parses the arguments, reads both inputs whole, hands them to cancel or
 * cancel_in_stage, writes the audio and then prints the statistics as one line of JSON. Both
 * cancelling paths go through run_frames, which cuts the signals into blocks of kFrame samples and
 * leaves the work on each block to a callback. Errors come up as text in std::expected, and
 * run_command turns them into messages and exit codes.
 */
#include "echo_wav/run.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <ostream>

#include "audio_core/pipeline.hpp"
#include "chain_wav/wav.hpp"

namespace echo_wav {

namespace {
// Samples per block, 10 ms at 48000 Hz. The canceller is created with this size, so the blocks
// run_frames hands out must match it.
constexpr std::size_t kFrame = 480;
}

std::string usage() {
    return "usage: echo-wav MIC.wav REFERENCE.wav OUTPUT.wav [--strength 0..1] [--stage]\n"
           "  Both inputs are 48000 Hz mono. The output is the cleaned microphone,\n"
           "  delayed by the canceller's latency; the statistics go to standard output.\n"
           "  --stage runs the voice chain's echo stage (with the chain's limiter) instead.\n";
}

// The loop only collects paths; their number is checked at the end, so options may stand before,
// between or after them.
std::expected<Options, std::string> parse_options(std::span<const std::string_view> args) {
    Options options;
    std::vector<std::string_view> positional;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "-h" || arg == "--help") {
            options.help = true;
        } else if (arg == "--stage") {
            options.stage = true;
        } else if (arg == "--strength") {
            if (i + 1 >= args.size()) return std::unexpected("--strength needs a value");
            const std::string_view value = args[++i];
            float s = 0.0f;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), s);
            // Each check stops something the others let through: the end pointer rejects "0.5x",
            // isfinite rejects "nan", which would pass both range comparisons, and the range
            // rejects "1.5".
            if (ec != std::errc{} || end != value.data() + value.size() || !std::isfinite(s) || s < 0.0f ||
                s > 1.0f) {
                return std::unexpected("--strength takes a number from 0 to 1");
            }
            options.strength = s;
        } else if (arg.starts_with("--")) {
            // Only two dashes mark an option here; an argument such as "-x" counts as a path.
            return std::unexpected("unknown option " + std::string(arg));
        } else {
            positional.push_back(arg);
        }
    }
    // Help wins over a wrong number of paths, but a bad option has already returned its error from
    // the loop.
    if (options.help) return options;
    if (positional.size() != 3) return std::unexpected("expected MIC.wav REFERENCE.wav OUTPUT.wav");
    options.mic = positional[0];
    options.reference = positional[1];
    options.output = positional[2];
    return options;
}

namespace {

// Feeds whole frames of mic and reference (zero-padded) to `process`.
template <class Process>
std::vector<float> run_frames(std::span<const float> mic, std::span<const float> reference,
                              Process&& process) {
    std::vector<float> output(mic.begin(), mic.end());
    // Rounds the length up to whole blocks: 1000 samples become (1000 + 479) / 480 * 480 = 1440.
    // An empty microphone gives no blocks and an empty result.
    output.resize((mic.size() + kFrame - 1) / kFrame * kFrame, 0.0f);
    std::vector<float> ref(kFrame);
    for (std::size_t i = 0; i < output.size(); i += kFrame) {
        std::fill(ref.begin(), ref.end(), 0.0f);
        // A reference shorter than the microphone continues as silence, and one that is longer is
        // cut off where the microphone's last block ends.
        if (i < reference.size()) {
            std::copy_n(reference.begin() + static_cast<std::ptrdiff_t>(i),
                        std::min(kFrame, reference.size() - i), ref.begin());
        }
        // The block is worked on in place: it holds microphone samples on entry and must hold the
        // cleaned samples on return.
        process(std::span(output).subspan(i, kFrame), std::span<const float>(ref));
    }
    // Drops the padding, so the result is as long as the microphone. The processing delay is not
    // taken out.
    output.resize(mic.size());
    return output;
}

}  // namespace

Result cancel_in_stage(std::span<const float> mic, std::span<const float> reference, float strength) {
    using namespace audio_core::pipeline;
    PipelineConfig config;
    config.echo = EchoConfig{strength, true};
    config.mode = PipelineMode::named(PipelineMode::Kind::Original);
    auto pipeline = Pipeline::create(config, nullptr);
    std::vector<float> out(kFrame);
    Result result;
    result.output = run_frames(mic, reference, [&](std::span<float> frame, std::span<const float> ref) {
        pipeline->process_with_reference(frame, ref, out);
        // The pipeline writes to a buffer of its own, while run_frames expects the result in the
        // frame it passed.
        std::copy(out.begin(), out.end(), frame.begin());
    });
    result.stats = pipeline->echo_stats().value_or(echo_cancellation::canceller::EchoStats{});
    // Canceller and limiter each delay the signal, so a caller aligning the output must skip the
    // sum of both.
    result.latency_samples = pipeline->echo_latency_samples() + pipeline->limiter_lookahead();
    return result;
}

Result cancel(std::span<const float> mic, std::span<const float> reference, float strength) {
    auto canceller = echo_cancellation::canceller::EchoCanceller::create(
        audio_core::pipeline::Pipeline::kSampleRate, kFrame);
    canceller->set_strength(strength);
    Result result;
    result.output = run_frames(mic, reference, [&](std::span<float> frame, std::span<const float> ref) {
        canceller->process(frame, ref);
    });
    // Read after the last block, so the figures describe the state at the end of the recording.
    result.stats = canceller->stats();
    result.latency_samples = canceller->latency_samples();
    return result;
}

std::string stats_json(const Result& result) {
    const auto& s = result.stats;
    // Floats through double keep their printed form short enough to read.
    auto round3 = [](float v) { return std::round(static_cast<double>(v) * 1000.0) / 1000.0; };
    // Three decimals are kept, so 12.34567 is printed as 12.346. Flags and the latency go in
    // unrounded.
    nlohmann::json json{
        {"erle_db", round3(s.erle_db)},     {"delay_ms", round3(s.delay_ms)},
        {"quality", round3(s.quality)},     {"erl_db", round3(s.erl_db)},
        {"drift_ppm", round3(s.drift_ppm)}, {"delay_found", s.delay_found},
        {"double_talk", s.double_talk},     {"converged", s.converged},
        {"signal_active", s.signal_active}, {"latency_samples", result.latency_samples},
    };
    return json.dump();
}

// Returns 0 on success or help, 1 when a file cannot be read or written, and 2 for bad arguments.
int run_command(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
    const auto options = parse_options(args);
    if (!options) {
        err << "echo-wav: " << options.error() << "\n" << usage();
        return 2;
    }
    if (options->help) {
        out << usage();
        return 0;
    }
    const auto mic = chain_wav::read_mono_48k(options->mic);
    if (!mic) {
        err << "echo-wav: " << options->mic.string() << ": " << mic.error() << "\n";
        return 1;
    }
    const auto reference = chain_wav::read_mono_48k(options->reference);
    if (!reference) {
        err << "echo-wav: " << options->reference.string() << ": " << reference.error() << "\n";
        return 1;
    }
    const Result result = options->stage ? cancel_in_stage(*mic, *reference, options->strength)
                                         : cancel(*mic, *reference, options->strength);
    // The audio is written before the statistics are printed, so a failed write leaves standard
    // output empty.
    if (auto written = chain_wav::write_wav_float(options->output, result.output); !written) {
        err << "echo-wav: " << options->output.string() << ": " << written.error() << "\n";
        return 1;
    }
    out << stats_json(result) << "\n";
    return 0;
}

}  // namespace echo_wav
