/*
 * Turns a model, embedded or read from an archive, into a single-channel noise suppressor. The
 * factory loads the parameters, prepares a runner from them and accepts it only if its channel
 * count, rate and hop fit the voice chain; failures on the way come back as errors that name the
 * model. The constructor then derives delay and warm-up from the runner's own dimensions. Per-hop
 * processing hands the caller's buffers to the runner, and an exception there sets a flag that
 * makes later calls fail early.
 */
#include "noise_suppression/deep_filter.hpp"

#include <fmt/format.h>

#include <cmath>
#include <new>
#include <string_view>

#include <embedded/dfn3_standard.hpp>

#include "audio_core/pipeline.hpp"
#if VLMX_HAS_LOW_LATENCY_MODEL
#include <embedded/dfn3_low_latency.hpp>
#endif

namespace noise_suppression {

namespace {

using sievenet::runner::RunnerError;
using sievenet::runner::SieveParams;
using sievenet::runner::SieveRunner;

constexpr std::string_view kStandardName = "DeepFilterNet3";
constexpr std::string_view kLowLatencyName = "DeepFilterNet3-LL";

// UTF-8 with each invalid byte replaced by U+FFFD.
std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the sequence length. A stray continuation byte (0x80 to 0xBF) or a
        // byte from 0xF8 up gives 0, which marks it invalid.
        std::size_t len = c < 0x80             ? 1
                          : (c & 0xE0) == 0xC0 ? 2
                          : (c & 0xF0) == 0xE0 ? 3
                          : (c & 0xF8) == 0xF0 ? 4
                                               : 0;
        // Also rejects a sequence cut off by the end of the string, before the loop below reads
        // its bytes.
        bool ok = len > 0 && i + len <= s.size();
        std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; ok && k < len; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            ok = (b & 0xC0) == 0x80;
            cp = (cp << 6) | (b & 0x3F);
        }
        // Smallest code point allowed for each length, which rejects overlong forms: C0 AF decodes
        // to 0x2F, below the 0x80 that two bytes require. Surrogates and values above 0x10FFFF are
        // refused too.
        constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        ok = ok && cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        if (ok) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // Skips one byte only, so decoding picks up again at the next valid character: E2 82
            // followed by 'A' gives two replacement characters and then 'A'.
            ++i;
        }
    }
    return out;
}

// The archive's file name, or the whole path when it ends in no name.
std::string file_model_name(const std::filesystem::path& path) {
    std::string_view p = path.native();
    // Strips trailing slashes and "/." parts until neither is left: "models/a.tar.gz/./" becomes
    // "models/a.tar.gz/.", then "models/a.tar.gz". The size test keeps a lone "/" from being
    // emptied here.
    while (true) {
        if (p.size() > 1 && p.ends_with('/')) {
            p.remove_suffix(1);
        } else if (p.ends_with("/.")) {
            p.remove_suffix(2);
        } else {
            break;
        }
    }
    const auto slash = p.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
    if (last.empty() || last == ".." || last == ".") {
        return lossy_utf8(path.native());
    }
    return lossy_utf8(last);
}

// Loading runs on untrusted archives: an exception (out of memory above all)
// becomes an error that says what failed instead of escaping bare.
template <typename Load>
std::expected<SieveParams, vlmx::Error> guarded_load(const Load& load) {
    // The bad_alloc handler must stand first, because that type derives from std::exception and
    // would otherwise be reported with its bare what() text.
    try {
        return load();
    } catch (const std::bad_alloc&) {
        return std::unexpected(vlmx::Error("out of memory while reading the archive"));
    } catch (const std::exception& e) {
        return std::unexpected(vlmx::Error(e.what()));
    }
}

float limit_db(float attenuation_db) {
    // -30 becomes 30, 0.2 becomes 0.5, and NaN or infinity becomes 100. The finite test has to
    // come first: fmax ignores a NaN operand and would return 0.5, close to no suppression at all.
    return std::isfinite(attenuation_db) ? std::fmax(std::abs(attenuation_db), 0.5f) : 100.0f;
}

}  // namespace

bool DeepFilterSuppressor::has_embedded_low_latency_model() {
#if VLMX_HAS_LOW_LATENCY_MODEL
    return true;
#else
    return false;
#endif
}

std::expected<std::unique_ptr<DeepFilterSuppressor>, vlmx::Error> DeepFilterSuppressor::create(
    ModelSource source, float attenuation_db) {
    std::string name;
    // Starts as an error because expected needs some state; each branch below replaces it.
    std::expected<SieveParams, vlmx::Error> params = std::unexpected(vlmx::Error());
    if (const auto* embedded = std::get_if<ModelSource::Embedded>(&source.value)) {
        name = embedded->low_latency ? kLowLatencyName : kStandardName;
        if (!embedded->low_latency) {
            params = guarded_load([] { return SieveParams::from_bytes(embedded::dfn3_standard()); });
        } else {
#if VLMX_HAS_LOW_LATENCY_MODEL
            params = guarded_load([] { return SieveParams::from_bytes(embedded::dfn3_low_latency()); });
#else
            // Goes through the same check as a failed load, so the caller gets this text as the
            // cause under the wrapped message.
            params = std::unexpected(vlmx::Error("this build carries no low-latency model"));
#endif
        }
        if (!params) {
            return std::unexpected(
                vlmx::Error::wrap(fmt::format("embedded {} weights are unreadable", name), params.error()));
        }
    } else {
        const auto& path = std::get<ModelSource::File>(source.value).path;
        name = file_model_name(path);
        params = guarded_load([&] { return SieveParams::from_file(path); });
        if (!params) {
            return std::unexpected(vlmx::Error::wrap(
                fmt::format("cannot load model {}", lossy_utf8(path.native())), params.error()));
        }
    }

    sievenet::runner::RunnerSettings settings;
    settings.channels = 1;
    settings.post_filter = false;
    settings.post_filter_beta = 0.02f;
    settings.atten_lim_db = limit_db(attenuation_db);
    settings.lsnr_min_db = -15.0f;
    settings.lsnr_max_erb_db = 35.0f;
    settings.lsnr_max_df_db = 35.0f;
    settings.mask_reduction = sievenet::runner::MaskReduction::Mean;

    // Shared by three failures below: both exception handlers and a configuration fault reported
    // by the runner.
    const std::string fault_text = fmt::format("model '{}' has an invalid or incomplete configuration", name);
    std::expected<SieveRunner, RunnerError> runner = std::unexpected(RunnerError{});
    try {
        // Consumes the parameters, which both branches above have already checked to be present.
        runner = SieveRunner::create(std::move(*params), settings);
    } catch (const std::bad_alloc&) {
        return std::unexpected(vlmx::Error(fault_text).caused_by("out of memory while preparing the model"));
    } catch (const std::exception& e) {
        return std::unexpected(vlmx::Error(fault_text).caused_by(e.what()));
    }
    if (!runner) {
        if (runner.error().kind == RunnerError::Kind::ConfigFault) {
            return std::unexpected(vlmx::Error::wrap(fault_text, runner.error().error));
        }
        return std::unexpected(
            vlmx::Error::wrap(fmt::format("cannot initialise model '{}'", name), runner.error().error));
    }
    // process() passes exactly one channel per call, so a runner with another count cannot be
    // used.
    if (runner->channels() != 1) {
        return std::unexpected(vlmx::Error(
            fmt::format("model '{}' was initialised with {} channels", name, runner->channels())));
    }
    // The voice chain runs 480-sample hops at 48 kHz; a model of another
    // frame would be fed hops of the wrong length.
    if (runner->sr() != audio_core::pipeline::Pipeline::kSampleRate ||
        runner->hop_size() != audio_core::pipeline::Pipeline::kDefaultHop) {
        return std::unexpected(vlmx::Error(fmt::format(
            "model '{}' runs {}-sample hops at {} Hz; the voice chain needs {}-sample hops at {} Hz", name,
            runner->hop_size(), runner->sr(), audio_core::pipeline::Pipeline::kDefaultHop,
            audio_core::pipeline::Pipeline::kSampleRate)));
    }
    // Uses new directly because the constructor is private and make_unique could not reach it.
    return std::unique_ptr<DeepFilterSuppressor>(
        new DeepFilterSuppressor(std::move(*runner), std::move(name)));
}

// The initialisers read the member runner_, since the parameter has been moved from; runner_ must
// therefore stay declared before delay_ and warmup_. For example, an FFT of 960, a hop of 480 and
// a lookahead of 2 give 960 - 480 + 2 * 480 = 1440 samples of delay, and a filter order of 5 gives
// 2 + 5 + 2 = 9 warm-up frames.
DeepFilterSuppressor::DeepFilterSuppressor(SieveRunner runner, std::string name)
    : runner_(std::move(runner)),
      name_(std::move(name)),
      delay_(runner_.fft_size() - runner_.hop_size() + runner_.lookahead() * runner_.hop_size()),
      warmup_(runner_.lookahead() + runner_.df_order() + 2) {}

void DeepFilterSuppressor::set_attenuation_limit_db(float db) { runner_.set_atten_lim(limit_db(db)); }

std::expected<void, audio_core::suppressor::SuppressorError> DeepFilterSuppressor::process(
    std::span<const float> input, std::span<float> output) {
    const std::size_t hop = runner_.hop_size();
    // Checked before the runner is given raw pointers with hop as their length. A wrong size is
    // reported even after the suppressor has stopped.
    if (input.size() != hop || output.size() != hop) {
        return std::unexpected(vlmx::Error(fmt::format("{} needs frames of {} samples, got {} in / {} out",
                                                       name_, hop, input.size(), output.size())));
    }
    if (stopped_) {
        return std::unexpected(vlmx::Error(fmt::format("{} stopped after an internal error", name_)));
    }
    try {
        auto lsnr = runner_.process({input.data(), 1, hop, hop}, {output.data(), 1, hop, hop});
        // An error returned by the runner does not stop the suppressor, so the next hop is tried
        // again. On success the returned value is dropped.
        if (!lsnr) {
            return std::unexpected(
                vlmx::Error::wrap(fmt::format("{} inference failed", name_), lsnr.error()));
        }
    } catch (const std::exception&) {
        // An exception may leave the runner's state half updated, so it is not entered again.
        // Nothing clears the flag; going on takes a newly created suppressor.
        stopped_ = true;
        return std::unexpected(vlmx::Error(fmt::format("{} panicked during inference", name_)));
    }
    return {};
}

}  // namespace noise_suppression
