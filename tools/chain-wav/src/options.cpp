/*
 * Turns the command line into Options, and a mode into text and back. parse_options walks the
 * arguments once, left to right, and then makes the checks that need the whole line. Mode names go
 * through one table in both directions, so that the name mode_name gives can be passed to --mode
 * again. Errors are returned as text, and nothing here prints.
 */
#include "chain_wav/options.hpp"

#include <fmt/format.h>
#include <charconv>
#include <cmath>
#include <vector>

#include "chain_wav/suppressors.hpp"

namespace chain_wav {

namespace {

using audio_core::pipeline::PipelineMode;
using Kind = PipelineMode::Kind;

struct NamedMode {
    std::string_view name;
    Kind kind;
};

constexpr NamedMode kModes[] = {
    {"original", Kind::Original},           {"cleanVoice", Kind::CleanVoice},
    {"noiseAddition", Kind::NoiseAddition}, {"noiseReplacement", Kind::NoiseReplacement},
    {"voiceStudio", Kind::VoiceStudio},
};

// Accepts the text only when all of it is one finite number. from_chars stops at the first
// character it cannot use, so "12dB" ends at the d and fails the end check; it also reads "inf"
// and "nan", which isfinite turns away.
std::optional<float> parse_float(std::string_view text) {
    float value = 0.0f;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

}  // namespace

std::optional<PipelineMode> parse_mode(std::string_view text) {
    for (const NamedMode& m : kModes) {
        if (m.name == text) return PipelineMode::named(m.kind);
    }
    constexpr std::string_view kCustom = "custom:";
    if (!text.starts_with(kCustom)) return std::nullopt;
    text.remove_prefix(kCustom.size());
    // Every stage starts off, so "custom:" alone is a valid mode with none on.
    PipelineMode mode = PipelineMode::make_custom(false, false, false);
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view stage = text.substr(0, comma);
        if (stage == "noise") {
            mode.custom.noise_suppression = true;
        } else if (stage == "voice") {
            mode.custom.voice_enhancement = true;
        } else if (stage == "background") {
            mode.custom.background = true;
        } else if (!stage.empty()) {
            return std::nullopt;
        }
        // npos + 1 wraps to 0, so without this test the last stage would be cut from the same text
        // again and again and the loop would not end.
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    }
    return mode;
}

// A kind outside the table is written as custom, with its stages in a fixed order:
// "custom:background,noise" comes back as "custom:noise,background".
std::string mode_name(const PipelineMode& mode) {
    for (const NamedMode& m : kModes) {
        if (m.kind == mode.kind) return std::string(m.name);
    }
    std::string name = "custom:";
    auto add = [&](bool on, std::string_view stage) {
        if (!on) return;
        // A colon at the end means that no stage has been added yet.
        if (name.back() != ':') name += ',';
        name += stage;
    };
    add(mode.custom.noise_suppression, "noise");
    add(mode.custom.voice_enhancement, "voice");
    add(mode.custom.background, "background");
    return name;
}

std::string usage() {
    std::string text =
        "usage: chain-wav [options] INPUT.wav OUTPUT.wav\n"
        "\n"
        "Runs a 48 kHz mono WAV file through the voice chain and writes the processed\n"
        "voice as 32-bit float WAV, lined up with the input (the chain's latency is\n"
        "removed), plus a JSON summary of the hop reports and timings.\n"
        "\n"
        "options:\n"
        "  --mode MODE          original, cleanVoice (default), noiseAddition,\n"
        "                       noiseReplacement, voiceStudio, or custom:STAGES with\n"
        "                       STAGES a comma list of noise, voice, background\n"
        "  --suppressor NAME    noise suppressor (default none):\n";
    for (const SuppressorChoice& c : suppressor_choices()) {
        text += fmt::format("                         {:<10} {}\n", c.name, c.description);
    }
    text +=
        "  --model FILE         deep-filtering model archive (with --suppressor deepfilter)\n"
        "  --agc                automatic mic level on (default off)\n"
        "  --attenuation DB     suppressor attenuation limit in dB (default 100)\n"
        "  --summary FILE       where the JSON summary goes (default OUTPUT.json)\n"
        "  --per-hop            include every hop's report in the summary\n"
        "  --help               show this text\n"
        "\n"
        "Both files are written beside their targets and renamed into place; an output\n"
        "that names the input is refused.\n"
        "\n"
        "Exit status: 0 on success, 2 on bad arguments or unreadable input, 1 when an\n"
        "output cannot be written or the noise suppressor failed (the output then\n"
        "carries the unsuppressed voice).\n";
    return text;
}

// When an option is repeated the last one counts; the first error ends the parse.
std::expected<Options, std::string> parse_options(std::span<const std::string_view> args) {
    Options o;
    std::vector<std::string_view> positional;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        // Moves the loop's index onto the value, so that it is not read again as an option or a
        // file. The value is taken as it stands, even with a leading dash: "--attenuation -20"
        // stores -20.
        auto value = [&]() -> std::expected<std::string_view, std::string> {
            if (i + 1 >= args.size()) return std::unexpected(fmt::format("{} needs a value", arg));
            return args[++i];
        };
        if (arg == "--help" || arg == "-h") {
            // Later arguments are not looked at and the paths are still empty here, so a caller
            // has to test help before using them.
            o.help = true;
            return o;
        } else if (arg == "--mode") {
            auto v = value();
            if (!v) return std::unexpected(v.error());
            auto mode = parse_mode(*v);
            if (!mode) return std::unexpected(fmt::format("unknown mode '{}'", *v));
            o.mode = *mode;
        } else if (arg == "--suppressor") {
            auto v = value();
            if (!v) return std::unexpected(v.error());
            if (!find_suppressor(*v)) return std::unexpected(fmt::format("unknown suppressor '{}'", *v));
            o.suppressor = std::string(*v);
        } else if (arg == "--model") {
            auto v = value();
            if (!v) return std::unexpected(v.error());
            o.model = std::filesystem::path(std::string(*v));
        } else if (arg == "--agc") {
            o.auto_mic_level = true;
        } else if (arg == "--attenuation") {
            auto v = value();
            if (!v) return std::unexpected(v.error());
            auto db = parse_float(*v);
            if (!db) return std::unexpected(fmt::format("--attenuation needs a number, not '{}'", *v));
            o.attenuation_db = *db;
        } else if (arg == "--summary") {
            auto v = value();
            if (!v) return std::unexpected(v.error());
            o.summary = std::filesystem::path(std::string(*v));
        } else if (arg == "--per-hop") {
            o.per_hop = true;
        } else if (arg.starts_with("-") && arg.size() > 1) {
            return std::unexpected(fmt::format("unknown option {}", arg));
        } else {
            // A lone "-" also lands here, as a file name.
            positional.push_back(arg);
        }
    }
    // Checked after the loop, so that the two options may come in either order.
    // run_chain_streaming loads the archive whenever a model is set, whatever the suppressor's
    // name, and this keeps the two in agreement.
    if (!o.model.empty() && o.suppressor != "deepfilter") {
        return std::unexpected("--model needs --suppressor deepfilter");
    }
    if (positional.size() != 2) return std::unexpected("expected an input and an output file (see --help)");
    o.input = std::filesystem::path(std::string(positional[0]));
    o.output = std::filesystem::path(std::string(positional[1]));
    // += adds to the file name and keeps its extension: "out.wav" gives "out.wav.json".
    if (o.summary.empty()) {
        o.summary = o.output;
        o.summary += ".json";
    }
    return o;
}

}  // namespace chain_wav
