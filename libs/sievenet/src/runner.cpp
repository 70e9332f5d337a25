/*
 * Runs a three-graph noise reduction model on audio, one hop per call. Creation checks the
 * configuration, loads the graphs and sizes the buffers that later calls rely on. Each hop is
 * transformed to a spectrum, queued and turned into features for the encoder, whose lsnr output
 * decides which decoders run. Band gains and multi-frame filter coefficients then shape a delayed
 * frame, which is blended with its unfiltered form if asked and transformed back. Queues, running
 * norms and overlap tails carry over between hops, so hops must arrive in order and one at a time
 * per runner.
 */
#include "sievenet/runner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <string_view>

#include "config_values.hpp"
#include "vlmx/log.hpp"

namespace sievenet::runner {

namespace {

constexpr std::string_view kLogSource = "sievenet::runner";
constexpr std::string_view kModelSection = "deepfilternet";
constexpr std::string_view kFilterSection = "df";
constexpr std::string_view kTrainSection = "train";

using onnx_stream::kTime;

RunnerError config_fault(std::string detail) {
    return {RunnerError::Kind::ConfigFault, vlmx::Error(std::move(detail))};
}

// For values that are present but cannot be used, such as unparsable numbers and unsupported model
// types; missing keys and sizes out of range go through config_fault().
RunnerError plain_error(std::string message) {
    return {RunnerError::Kind::Error, vlmx::Error(std::move(message))};
}

// A key's text from `primary`, or from `fallback` when the first lacks it.
std::expected<std::string_view, RunnerError> lookup(const IniSection& primary, const IniSection* fallback,
                                                    std::string_view key) {
    if (auto v = primary.get(key)) {
        return *v;
    }
    if (fallback != nullptr) {
        if (auto v = fallback->get(key)) {
            return *v;
        }
    }
    // The message names the primary section even when the fallback was searched as well.
    return std::unexpected(
        config_fault(fmt::format("missing key '{}' in section [{}]", key, primary.name())));
}

std::expected<std::size_t, RunnerError> read_unsigned(const IniSection& primary, const IniSection* fallback,
                                                      std::string_view key) {
    auto text = lookup(primary, fallback, key);
    if (!text) {
        return std::unexpected(text.error());
    }
    auto value = detail::parse_unsigned(*text);
    if (!value) {
        return std::unexpected(plain_error(value.error()));
    }
    return *value;
}

std::expected<float, RunnerError> read_float(const IniSection& section, std::string_view key) {
    auto text = lookup(section, nullptr, key);
    if (!text) {
        return std::unexpected(text.error());
    }
    auto value = detail::parse_float(*text);
    if (!value) {
        return std::unexpected(plain_error(value.error()));
    }
    return *value;
}

using Graph = std::unique_ptr<StreamingGraph>;

std::expected<Graph, RunnerError> prepare(const GraphLoader& loader, std::string_view what,
                                          const std::vector<std::uint8_t>& bytes,
                                          const onnx_stream::GraphSpec& spec) {
    vlmx::log::debug(kLogSource, "Preparing the {} graph", what);
    auto graph = loader(bytes, spec);
    if (!graph) {
        return std::unexpected(RunnerError{RunnerError::Kind::Error, graph.error()});
    }
    vlmx::log::info(kLogSource, "Prepared the {} graph", what);
    // The unique_ptr sits inside the expected and cannot be copied, so it has to be moved out
    // explicitly.
    return std::move(*graph);
}

std::expected<void, vlmx::Error> copy_frame(std::span<const float> from, std::span<float> to,
                                            std::string_view what) {
    // The copy below does not check the target's length, so a graph whose shapes disagree has to
    // be stopped here.
    if (from.size() != to.size()) {
        return std::unexpected(vlmx::Error(fmt::format(
            "shape mismatch: {} holds {} values, the graph takes {}", what, from.size(), to.size())));
    }
    std::ranges::copy(from, to.begin());
    return {};
}

// The linear noise floor for a limit in dB (sign ignored). A limit that is
// not a number is taken as no limit, like 100 dB or more. Only a build logs:
// a live change may come from the processing thread.
std::optional<float> limit_from_db(float db, bool at_build) {
    const float a = std::abs(db);
    // Written as a negated "less than" so that NaN, for which the comparison is false, also ends
    // up as no limit.
    if (!(a < 100.0f)) {
        return std::nullopt;
    }
    // This branch is the one that yields exactly 1.0, the value process() tests for to pass audio
    // through; at 0.01 dB the formula below already gives about 0.9989.
    if (a < 0.01f) {
        if (at_build) {
            vlmx::log::warn(kLogSource, "Attenuation limit too strong. No noise reduction will be performed");
        }
        return 1.0f;
    }
    if (at_build) {
        vlmx::log::info(kLogSource, "Running with an attenuation limit of {:.0f} dB", a);
    }
    // Amplitude, not power: 20 dB and -20 dB both give 10^(-1) = 0.1.
    return std::pow(10.0f, -a / 20.0f);
}

// Channel buffers are stored row after row, so channel c starts at c * width; the caller must keep
// c below the number of rows.
std::span<Complex> channel_row(std::vector<Complex>& v, std::size_t c, std::size_t width) {
    return std::span(v).subspan(c * width, width);
}

}  // namespace

// A ring of fixed length that counts as full from the start: index 0 is the oldest frame and
// length - 1 the newest. One frame holds the bins of all channels.
SpectrumQueue::SpectrumQueue(std::size_t length, std::size_t frame_size)
    : length_(length), frame_size_(frame_size), storage_(length * frame_size) {}

std::span<Complex> SpectrumQueue::at(std::size_t i) {
    // Also protects the modulo below, since a queue of length 0 rejects any index.
    if (i >= length_) {
        throw InternalFault("spectrum queue shorter than its fixed length");
    }
    // With length 3 and head_ 1, index 0 is slot 1 and index 2 is slot (1 + 2) % 3 = 0.
    return std::span(storage_).subspan(((head_ + i) % length_) * frame_size_, frame_size_);
}

std::span<const Complex> SpectrumQueue::at(std::size_t i) const {
    // Shares the bounds check and index arithmetic; the non-const overload changes no member, and
    // the result goes back out as a const span.
    return const_cast<SpectrumQueue*>(this)->at(i);
}

void SpectrumQueue::push(std::span<const Complex> frame) {
    if (length_ == 0) {
        return;
    }
    // The oldest slot is overwritten, and moving head_ past it makes it the newest. With length 3
    // and head_ 0, slot 0 is written, head_ becomes 1 and index 2 now maps to slot 0. A frame
    // shorter than the slot leaves the slot's remaining values in place.
    auto oldest = at(0);
    std::copy_n(frame.begin(), std::min(frame.size(), oldest.size()), oldest.begin());
    head_ = (head_ + 1) % length_;
}

void SpectrumQueue::fill_zero() { std::ranges::fill(storage_, Complex(0.0f, 0.0f)); }

SieveRunner::SieveRunner() = default;
SieveRunner::SieveRunner(SieveRunner&&) noexcept = default;
SieveRunner& SieveRunner::operator=(SieveRunner&&) noexcept = default;
SieveRunner::~SieveRunner() = default;

// Works on a local runner that is returned after the last check passes, so a failure hands back an
// error and no half-built object. Sizes are validated before the graphs are loaded, because the
// graph shapes are derived from them.
std::expected<SieveRunner, RunnerError> SieveRunner::create(SieveParams params,
                                                            const RunnerSettings& settings,
                                                            const GraphLoader& loader) {
    SieveRunner r;
    const std::size_t ch = settings.channels;
    r.channels_ = ch;
    const auto dim = [](std::size_t v) { return static_cast<onnx_stream::Dim>(v); };

    const IniSection* model = params.config.section(kModelSection);
    const IniSection* filter = params.config.section(kFilterSection);
    if (model == nullptr || filter == nullptr) {
        return std::unexpected(config_fault(
            fmt::format("missing section [{}]", model == nullptr ? kModelSection : kFilterSection)));
    }

    // Every size first, each within what a real model can have, before
    // anything is built from them.
    struct Key {
        // Refers straight to the runner's member, so the table below says both where a value is
        // read from and where it is stored.
        std::size_t& field;
        const IniSection& primary;
        const IniSection* fallback;
        std::string_view name;
        std::size_t min, max;
    };
    // df_order and df_lookahead may stand in either section, and the [df] one wins. The nb_erb
    // minimum of 4 keeps nb_erb / 4 at 1 or more in the decoder shapes, and 4097 is the bin count
    // of the largest fft_size, 8192 / 2 + 1.
    const Key keys[] = {{r.sr_, *filter, nullptr, "sr", 8000, 192000},
                        {r.hop_size_, *filter, nullptr, "hop_size", 1, 4096},
                        {r.fft_size_, *filter, nullptr, "fft_size", 2, 8192},
                        {r.min_nb_erb_freqs_, *filter, nullptr, "min_nb_erb_freqs", 0, 256},
                        {r.nb_erb_, *filter, nullptr, "nb_erb", 4, 256},
                        {r.nb_df_, *filter, nullptr, "nb_df", 1, 4097},
                        {r.df_order_, *filter, model, "df_order", 1, 64},
                        {r.conv_lookahead_, *model, nullptr, "conv_lookahead", 0, 64},
                        {r.df_lookahead_, *filter, model, "df_lookahead", 0, 64},
                        {r.conv_ch_, *model, nullptr, "conv_ch", 1, 1024}};
    for (const Key& key : keys) {
        auto v = read_unsigned(key.primary, key.fallback, key.name);
        if (!v) return std::unexpected(v.error());
        key.field = *v;
    }
    // A second pass, so a missing or unreadable key is reported before any range error.
    for (const Key& key : keys) {
        if (key.field < key.min || key.field > key.max) {
            return std::unexpected(config_fault(fmt::format("{} = {} is outside its allowed range {} to {}",
                                                            key.name, key.field, key.min, key.max)));
        }
    }
    // The table's limit is fixed, while the real one depends on the transform: fft_size 960 has
    // 481 bins, so nb_df may be at most 481.
    if (r.nb_df_ > r.fft_size_ / 2 + 1) {
        return std::unexpected(config_fault(
            fmt::format("nb_df = {} is outside its allowed range 1 to {}", r.nb_df_, r.fft_size_ / 2 + 1)));
    }

    // Encoder.
    const std::size_t nb_erb = r.nb_erb_, nb_df = r.nb_df_, conv_ch = r.conv_ch_;
    {
        onnx_stream::GraphSpec spec;
        spec.inputs = {{"feat_erb", {dim(ch), 1, kTime, dim(nb_erb)}},
                       {"feat_spec", {dim(ch), 2, kTime, dim(nb_df)}}};
        // process() addresses these by position: 0 to 4 feed the ERB decoder, 4 and 5 the
        // deep-filter decoder, and 6 is the lsnr. Reordering them means changing the indices
        // there.
        spec.outputs = {"e0", "e1", "e2", "e3", "emb", "c0", "lsnr"};
        auto g = prepare(loader, "encoder", params.encoder, spec);
        if (!g) return std::unexpected(g.error());
        r.encoder_ = std::move(*g);
    }

    // ERB decoder, with the channel merge of its gains appended.
    const std::size_t emb_width = nb_erb * conv_ch / 4;
    {
        onnx_stream::GraphSpec spec;
        // The order must match kErbInputs in process(). With nb_erb 32 and conv_ch 64, emb is 32 *
        // 64 / 4 = 512 wide, e3 and e2 have 8 bands, e1 has 16 and e0 has 32.
        spec.inputs = {{"emb", {dim(ch), kTime, dim(emb_width)}},
                       {"e3", {dim(ch), dim(conv_ch), kTime, dim(nb_erb / 4)}},
                       {"e2", {dim(ch), dim(conv_ch), kTime, dim(nb_erb / 4)}},
                       {"e1", {dim(ch), dim(conv_ch), kTime, dim(nb_erb / 2)}},
                       {"e0", {dim(ch), dim(conv_ch), kTime, dim(nb_erb)}}};
        // A merged mask can come back with fewer rows than channels; process() then applies its
        // first row to each channel.
        spec.reduction = settings.mask_reduction == MaskReduction::Max ? onnx_stream::OutputReduction::Max
                         : settings.mask_reduction == MaskReduction::Mean
                             ? onnx_stream::OutputReduction::Mean
                             : onnx_stream::OutputReduction::None;
        auto g = prepare(loader, "ERB decoder", params.erb_decoder, spec);
        if (!g) return std::unexpected(g.error());
        r.erb_decoder_ = std::move(*g);
    }

    // Deep-filter decoder; its second output is not used.
    {
        onnx_stream::GraphSpec spec;
        // process() copies emb into input 0 and c0 into input 1, so this order is fixed as well.
        spec.inputs = {{"emb", {dim(ch), kTime, dim(emb_width)}},
                       {"c0", {dim(ch), dim(conv_ch), kTime, dim(nb_df)}}};
        spec.outputs = {"coefs"};
        auto g = prepare(loader, "deep-filter decoder", params.df_decoder, spec);
        if (!g) return std::unexpected(g.error());
        r.df_decoder_ = std::move(*g);
    }

    r.n_bins_ = r.fft_size_ / 2 + 1;

    // An explicit norm_alpha takes precedence, and norm_tau is then not read at all; without it
    // norm_tau is required.
    if (filter->get("norm_alpha")) {
        auto alpha = read_float(*filter, "norm_alpha");
        if (!alpha) return std::unexpected(alpha.error());
        r.norm_alpha_ = *alpha;
    } else {
        auto tau = read_float(*filter, "norm_tau");
        if (!tau) return std::unexpected(tau.error());
        // A smoothing factor of 1 or more has no rounded form below 1.
        auto alpha = calc_norm_alpha(r.sr_, r.hop_size_, *tau);
        if (!alpha) {
            return std::unexpected(config_fault(
                fmt::format("norm_tau {} with hop size {} at {} Hz gives no smoothing factor below 1", *tau,
                            r.hop_size_, r.sr_)));
        }
        r.norm_alpha_ = *alpha;
    }

    r.lsnr_min_db_ = settings.lsnr_min_db;
    r.lsnr_max_erb_db_ = settings.lsnr_max_erb_db;
    r.lsnr_max_df_db_ = settings.lsnr_max_df_db;
    r.post_filter_ = settings.post_filter;
    r.post_filter_beta_ = settings.post_filter_beta;
    r.atten_lim_ = limit_from_db(settings.atten_lim_db, true);

    r.spectrum_.assign(ch * r.n_bins_, Complex(0.0f, 0.0f));
    r.erb_features_.assign(ch * r.nb_erb_, 0.0f);
    r.spec_features_.assign(ch * r.nb_df_, Complex(0.0f, 0.0f));
    // process() does not write to this buffer. It stays zero and serves as the mask for frames
    // judged to be noise only.
    r.gains_.assign(ch * r.nb_erb_, 0.0f);
    r.synthesis_row_.assign(r.n_bins_, Complex(0.0f, 0.0f));

    const IniSection* train = params.config.section(kTrainSection);
    if (train == nullptr) {
        return std::unexpected(config_fault(fmt::format("missing section [{}]", kTrainSection)));
    }
    auto model_type = lookup(*train, nullptr, "model");
    if (!model_type) return std::unexpected(model_type.error());
    if (*model_type == "deepfilternet2") {
        return std::unexpected(
            plain_error("DeepFilterNet2 models are deprecated. Please use version v0.3.1 for these models."));
    }
    if (*model_type != "deepfilternet3") {
        return std::unexpected(plain_error(fmt::format("Unsupported model type {}", *model_type)));
    }
    // The output has to wait for whichever part looks further ahead: conv_lookahead 2 and
    // df_lookahead 1 give 2.
    r.lookahead_ = std::max(r.conv_lookahead_, r.df_lookahead_);
    // The unfiltered frame that the post-filter and the attenuation limit
    // blend with sits `lookahead` frames back in a queue of df_order frames:
    // such a model would fault on every hop.
    if (r.lookahead_ >= r.df_order_) {
        return std::unexpected(config_fault(fmt::format(
            "lookahead {} (the larger of conv_lookahead and df_lookahead) is not below df_order {}",
            r.lookahead_, r.df_order_)));
    }
    vlmx::log::info(kLogSource, "Running with model type {} lookahead {}", *model_type, r.lookahead_);

    // SieveState throws on the sizes rejected here and just below; testing them first turns a bad
    // configuration into an ordinary error.
    if (2 * r.hop_size_ > r.fft_size_) {
        return std::unexpected(config_fault(
            fmt::format("hop size {} is more than half the fft size {}", r.hop_size_, r.fft_size_)));
    }
    // The real transform exists only for even, non-zero lengths.
    if (r.fft_size_ == 0 || r.fft_size_ % 2 != 0) {
        return std::unexpected(
            config_fault(fmt::format("fft size {} is not a positive even number", r.fft_size_)));
    }
    // process() uses the length of this buffer to check the decoder's output and reads the
    // coefficients in place from the graph.
    r.coefs_.assign(ch * r.nb_df_ * r.df_order_, Complex(0.0f, 0.0f));
    // The extra conv_lookahead frames delay the masked frame. With df_order 5 and conv_lookahead 2
    // there are 7 frames, the newest at index 6, and index 4 is two hops old.
    r.delayed_spectra_ = SpectrumQueue(r.df_order_ + r.conv_lookahead_, ch * r.n_bins_);
    r.noisy_spectra_ = SpectrumQueue(std::max(r.df_order_, r.lookahead_), ch * r.n_bins_);
    r.states_.reserve(ch);
    // The first channel's state is built here, and init() adds further ones until there is one per
    // channel.
    r.states_.emplace_back(r.sr_, r.fft_size_, r.hop_size_, r.nb_erb_, r.min_nb_erb_freqs_);
    r.states_.back().init_mean_norm_state();
    r.states_.back().init_unit_norm_state(r.nb_df_);
    r.init();
    return r;
}

// Clears the spectrum history and feature buffers and tops up the channel states. It needs the
// sizes and queues that create() has set, so it is called last there.
void SieveRunner::init() {
    delayed_spectra_.fill_zero();
    noisy_spectra_.fill_zero();
    while (states_.size() < channels_) {
        states_.emplace_back(sr_, fft_size_, hop_size_, nb_erb_, min_nb_erb_freqs_);
        states_.back().init_mean_norm_state();
        states_.back().init_unit_norm_state(nb_df_);
    }
    std::ranges::fill(spectrum_, Complex(0.0f, 0.0f));
    std::ranges::fill(erb_features_, 0.0f);
    std::ranges::fill(spec_features_, Complex(0.0f, 0.0f));
    quiet_hops_ = 0;
}

// Takes effect from the next process() call; no logging happens on this path.
void SieveRunner::set_atten_lim(float db) { atten_lim_ = limit_from_db(db, false); }

// Returns the encoder's lsnr for the hop, or a fixed value when the encoder is not run: -15 for
// skipped silence and 35 for pass-through. Views of the wrong shape throw as a caller's mistake,
// while graph failures and shape mismatches in graph data come back as errors.
std::expected<float, vlmx::Error> SieveRunner::process(Frames<const float> noisy, Frames<float> enh) {
    if (noisy.cols != hop_size_ || enh.cols != hop_size_ || enh.rows < noisy.rows) {
        throw InternalFault("hop views do not match the runner's hop");
    }

    // Level check: a run of silent hops that the model leaves untouched is
    // skipped outright.
    float max_abs = 0.0f;
    float sum_sq = 0.0f;
    for (std::size_t r = 0; r < noisy.rows; ++r) {
        for (float x : noisy.row(r)) {
            max_abs = std::fmax(max_abs, std::abs(x));
            sum_sq += x * x;
        }
    }
    // Mean square over all rows together, so one loud channel keeps the others from being skipped.
    // The 1e-7 threshold is -70 dB.
    const float ms = sum_sq / static_cast<float>(noisy.rows * noisy.cols);
    if (ms < 1e-7f) {
        // A quiet hop whose lsnr lies above lsnr_max_erb_db_ is counted here and again after the
        // gain step. From 0 the count reaches 2, 4 and 6 over three such hops, and the fourth is
        // skipped at 7. Applying gains resets it, so then the run does not build up.
        if (++quiet_hops_ > 5) {
            for (std::size_t r = 0; r < enh.rows; ++r) {
                std::ranges::fill(enh.row(r), 0.0f);
            }
            // Leaves before analysis, so the queues, norms and overlap tails stand still during
            // skipped hops.
            return -15.0f;
        }
    } else {
        quiet_hops_ = 0;
    }
    if (max_abs > 0.9999f) {
        ++clipped_hops_;  // counted, not logged: this is the per-hop path
    }

    // Input rows beyond the runner's channels have no state and are not analysed.
    const std::size_t analysed = std::min(channels_, noisy.rows);
    for (std::size_t c = 0; c < analysed; ++c) {
        frame_analysis(noisy.row(c), channel_row(spectrum_, c, n_bins_), states_[c]);
    }
    // Two copies on purpose: gains are multiplied into the delayed queue in place, while the noisy
    // queue stays unfiltered for the deep filter and the blending reference.
    delayed_spectra_.push(spectrum_);
    noisy_spectra_.push(spectrum_);

    // Comes after the pushes so the history stays current if the limit is changed later. The input
    // is copied without the usual lookahead delay, and no graph runs.
    if (atten_lim_ && *atten_lim_ == 1.0f) {
        for (std::size_t r = 0; r < noisy.rows; ++r) {
            std::ranges::copy(noisy.row(r), enh.row(r).begin());
        }
        return 35.0f;
    }

    // Features into the encoder's frame buffers.
    std::span<float> feat_erb = encoder_->input(0);
    std::span<float> feat_spec = encoder_->input(1);
    // The writes below are unchecked, so the sizes must agree first; feat_spec holds two floats
    // per complex value.
    if (feat_erb.size() != erb_features_.size() || feat_spec.size() != 2 * spec_features_.size()) {
        return std::unexpected(vlmx::Error("shape mismatch: the encoder's inputs do not match the features"));
    }
    for (std::size_t c = 0; c < channels_; ++c) {
        const auto spectrum = channel_row(spectrum_, c, n_bins_);
        const auto erb = std::span(erb_features_).subspan(c * nb_erb_, nb_erb_);
        const auto spec = channel_row(spec_features_, c, nb_df_);
        // This call and the next one advance the channel's running norms, so they must happen once
        // per hop.
        states_[c].feat_erb(spectrum, norm_alpha_, erb);
        unit_norm_spec(spectrum, norm_alpha_, spec, states_[c]);
        // Real parts of a channel come first, then its imaginary parts, matching the {channel, 2,
        // time, bin} shape. With nb_df 96, channel 1 has its reals from 192 and its imaginaries
        // from 288.
        float* re = feat_spec.data() + c * 2 * nb_df_;
        float* im = re + nb_df_;
        for (std::size_t f = 0; f < nb_df_; ++f) {
            re[f] = spec[f].real();
            im[f] = spec[f].imag();
        }
    }
    std::ranges::copy(erb_features_, feat_erb.begin());
    if (auto ran = encoder_->run(); !ran) {
        return std::unexpected(ran.error());
    }
    const auto lsnr_out = encoder_->output(6);
    if (lsnr_out.size() != 1) {
        return std::unexpected(vlmx::Error(
            fmt::format("the encoder's lsnr output holds {} values instead of one", lsnr_out.size())));
    }
    const float lsnr = lsnr_out[0];

    // NaN runs stage 1 (neither comparison holds) but not stage 2.
    const bool stage1 = !(lsnr > lsnr_max_erb_db_ || lsnr < lsnr_min_db_);
    // With limits of -10, 30 and 20 for the minimum, ERB maximum and deep-filter maximum, an lsnr
    // of 10 runs both decoders, 25 runs the ERB decoder alone, 35 leaves the frame unmasked and
    // -12 gets zero gains.
    const bool stage2 = stage1 && lsnr <= lsnr_max_df_db_;

    std::span<const float> gains;
    if (stage1) {
        static constexpr std::string_view kErbInputs[] = {"emb", "e3", "e2", "e1", "e0"};
        // Decoder input i is filled from the encoder output given at position i, so this table and
        // kErbInputs must stay in step.
        static constexpr std::size_t kEncoderOutput[] = {4, 3, 2, 1, 0};
        for (std::size_t i = 0; i < 5; ++i) {
            if (auto copied =
                    copy_frame(encoder_->output(kEncoderOutput[i]), erb_decoder_->input(i), kErbInputs[i]);
                !copied) {
                return std::unexpected(copied.error());
            }
        }
        if (auto ran = erb_decoder_->run(); !ran) {
            return std::unexpected(ran.error());
        }
        gains = erb_decoder_->output(0);
        // Testing nb_erb_ first keeps the modulo defined. Past this check, gains is one or more
        // whole rows of bands.
        if (nb_erb_ == 0 || gains.size() % nb_erb_ != 0 || gains.empty()) {
            return std::unexpected(vlmx::Error(fmt::format(
                "shape mismatch: the ERB decoder gave {} gains for {} bands", gains.size(), nb_erb_)));
        }
    } else if (lsnr < lsnr_min_db_) {
        gains = gains_;  // all zero: the frame is noise only
    }

    std::span<const Complex> coefs;
    if (stage2) {
        if (auto c = copy_frame(encoder_->output(4), df_decoder_->input(0), "emb"); !c) {
            return std::unexpected(c.error());
        }
        if (auto c = copy_frame(encoder_->output(5), df_decoder_->input(1), "c0"); !c) {
            return std::unexpected(c.error());
        }
        if (auto ran = df_decoder_->run(); !ran) {
            return std::unexpected(ran.error());
        }
        const auto out = df_decoder_->output(0);
        if (out.size() != 2 * coefs_.size()) {
            return std::unexpected(
                vlmx::Error(fmt::format("shape mismatch: the deep-filter decoder gave {} values, expected {}",
                                        out.size(), 2 * coefs_.size())));
        }
        // Views the decoder's floats as interleaved real and imaginary pairs without copying, so
        // the span is good until that graph's output buffer changes.
        coefs = {reinterpret_cast<const Complex*>(out.data()), coefs_.size()};
    }

    if (df_order_ == 0) {
        throw InternalFault("no gain frame in the spectrum queue");
    }
    // This frame is conv_lookahead hops older than the newest, which gives the encoder that much
    // future context. Each push moves the frames down one index, so a given frame is at this
    // position for one hop and is masked at most once.
    const std::span<Complex> g = delayed_spectra_.at(df_order_ - 1);
    if (!gains.empty()) {
        const std::size_t rows = gains.size() / nb_erb_;
        // The states are built with the same sizes, so the first one's band layout holds for each
        // channel.
        const auto widths = states_[0].band_widths();
        for (std::size_t c = 0; c < channels_; ++c) {
            // Fewer rows than channels means a shared mask, and row 0 is then used throughout.
            const float* row = gains.data() + (rows < channels_ ? 0 : c) * nb_erb_;
            Complex* bins = g.data() + c * n_bins_;
            std::size_t bin = 0;
            for (std::size_t k = 0; k < std::min(widths.size(), nb_erb_); ++k) {
                // Each gain covers a run of neighbouring bins: widths 2, 2, 3 put gain 0 on bins 0
                // and 1, gain 1 on bins 2 and 3, and gain 2 on bins 4 to 6.
                for (std::size_t j = 0; j < widths[k] && bin < n_bins_; ++j, ++bin) {
                    bins[bin] *= row[k];
                }
            }
        }
        quiet_hops_ = 0;
    } else {
        ++quiet_hops_;
    }

    // Later steps work on this copy, so the queued frame keeps just the band gains.
    std::ranges::copy(g, spectrum_.begin());
    // The deep filter replaces the lowest nb_df bins with sums over noisy frames, so when it runs
    // the band gains survive only in the bins above.
    if (!coefs.empty()) {
        if (auto applied =
                apply_df_coefs(noisy_spectra_, coefs, channels_, nb_df_, df_order_, n_bins_, spectrum_);
            !applied) {
            return std::unexpected(applied.error());
        }
    }

    const bool use_post_filter = post_filter_ && stage1;
    if (use_post_filter || atten_lim_) {
        // Without this test the unsigned subtraction below could wrap.
        if (lookahead_ >= noisy_spectra_.size()) {
            throw InternalFault("no reference frame in the spectrum queue");
        }
        // With 5 queued frames and a lookahead of 2 this is index 2, two hops older than the
        // newest at index 4.
        const std::span<const Complex> reference = noisy_spectra_.at(noisy_spectra_.size() - lookahead_ - 1);
        if (use_post_filter) {
            post_filter(reference, spectrum_, post_filter_beta_);
        }
        if (atten_lim_) {
            const float l = *atten_lim_;
            for (std::size_t i = 0; i < spectrum_.size(); ++i) {
                // Keeps a share of the noisy signal: with l = 0.1 a bin that was filtered to zero
                // still comes out at a tenth of its input, which is 20 dB down.
                spectrum_[i] = spectrum_[i] * (1.0f - l) + reference[i] * l;
            }
        }
    }

    for (std::size_t c = 0; c < std::min(channels_, enh.rows); ++c) {
        const auto row = channel_row(spectrum_, c, n_bins_);
        // frame_synthesis() alters the spectrum it is given, so it gets a scratch row.
        std::ranges::copy(row, synthesis_row_.begin());
        frame_synthesis(synthesis_row_, enh.row(c), states_[c]);
    }
    return lsnr;
}

// Computes, for each of the lowest nb_df bins, the sum over taps of coefficient times the same bin
// in successive queued frames, with tap 0 on the oldest. Bins from nb_df upward in out are left as
// they were.
std::expected<void, vlmx::Error> apply_df_coefs(const SpectrumQueue& queue, std::span<const Complex> coefs,
                                                std::size_t channels, std::size_t nb_df, std::size_t df_order,
                                                std::size_t n_bins, std::span<Complex> out) {
    // The n_bins == 0 test has to precede the modulo operations. Once this passes, the pointer
    // arithmetic below stays within the spectra and coefficients.
    if (nb_df > n_bins || n_bins == 0 || out.size() % n_bins != 0 || queue.frame_size() % n_bins != 0 ||
        coefs.size() != channels * nb_df * df_order) {
        return std::unexpected(vlmx::Error(fmt::format(
            "shape mismatch in the deep filter: {} coefficients for {} channels x {} bins x {} taps, "
            "spectra of {} and {} values with {} bins",
            coefs.size(), channels, nb_df, df_order, out.size(), queue.frame_size(), n_bins)));
    }
    const std::size_t out_channels = out.size() / n_bins;
    for (std::size_t c = 0; c < out_channels; ++c) {
        // The loop below accumulates, so the target bins must start from zero.
        std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(c * n_bins), nb_df, Complex(0.0f, 0.0f));
    }
    const std::size_t x_channels = queue.frame_size() / n_bins;
    const std::size_t used = std::min({x_channels, channels, out_channels});
    for (std::size_t i = 0; i < df_order && i < queue.size(); ++i) {
        const std::span<const Complex> x = queue.at(i);
        for (std::size_t j = 0; j < used; ++j) {
            const Complex* xr = x.data() + j * n_bins;
            // Coefficients are laid out by channel, then bin, then tap, hence the stride of
            // df_order. With nb_df 96 and df_order 5, channel 1, tap 2, bin 3 is at 480 + 2 + 15 =
            // 497.
            const Complex* cr = coefs.data() + j * nb_df * df_order + i;
            Complex* o = out.data() + j * n_bins;
            for (std::size_t f = 0; f < nb_df; ++f) {
                const Complex a = cr[f * df_order];
                const Complex b = xr[f];
                // Written out: the library product's special-value checks are slow.
                o[f] += Complex(a.real() * b.real() - a.imag() * b.imag(),
                                a.real() * b.imag() + a.imag() * b.real());
            }
        }
    }
    return {};
}

// Further attenuates bins that were already reduced, using the ratio g of filtered to noisy
// magnitude. At g = 1 the factor is 1; with beta 0.02, g = 0.5 gives 1.02 / 1.04, about 0.98, and
// g = 0.1 gives about 0.56.
void post_filter(std::span<const Complex> noisy, std::span<Complex> enh, float beta) {
    constexpr float kPi = std::numbers::pi_v<float>;
    // Works on whole groups of four values: of 481, the first 480 are processed and the last keeps
    // its value.
    const std::size_t n = std::min(noisy.size(), enh.size()) / 4 * 4;
    for (std::size_t i = 0; i < n; ++i) {
        const float x = std::hypot(noisy[i].real(), noisy[i].imag());
        const float y = std::hypot(enh[i].real(), enh[i].imag());
        // fmax/fmin: a NaN ratio becomes the lower bound.
        const float g = std::fmin(std::fmax(y / (x + 1e-12f), 1e-12f), 1.0f);
        const float g_sin = g * std::sin(kPi * g / 2.0f);
        // Equals 1 / sin(pi * g / 2). The lower bound on g keeps g_sin above zero, so this
        // division stays finite for silent bins.
        const float ratio = g / g_sin;
        const float factor = ((1.0f + beta) * g / (1.0f + beta * ratio * ratio)) / g;
        enh[i] *= factor;
    }
}

}  // namespace sievenet::runner
