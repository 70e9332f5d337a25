/*
 * Turns each noisy frame into a cleaned one and a voice probability by running feature extraction,
 * the network and resynthesis in turn. The public class only forwards to Impl, which holds the
 * network state, the signal history and the last gains, so one object serves one stream and its
 * frames must come in order. The network's band gains shape the spectrum left by the analysis, and
 * a silent frame skips that middle part.
 */
#include "quietgrain/denoise.hpp"

#include <algorithm>

#include "quietgrain/common.hpp"
#include "quietgrain/features.hpp"
#include "quietgrain/rnn.hpp"
#include "vlmx/contract.hpp"

namespace quietgrain::denoise {

namespace {

rnn::RnnModel builtin_model() {
    auto model = rnn::RnnModel::from_bytes_impl(rnn::builtin_weights());
    VLMX_CHECK(model.has_value(), "the built-in weight table is unreadable: {}", model.error().full_text());
    return *model;
}

}  // namespace

struct DenoiseState::Impl {
    explicit Impl(const rnn::RnnModel& model) : rnn_(model) {}

    float process_frame(std::span<float> output, std::span<const float> input);

    rnn::RnnState rnn_;
    features::DenoiseFeatures features_;
    BandValues last_gain_{};  // persistent: band gains of the last non-silent frame
};

// The model is a temporary that ends with this constructor, so Impl must not keep a reference to
// it.
DenoiseState::DenoiseState() : DenoiseState(builtin_model()) {}

DenoiseState::DenoiseState(const rnn::RnnModel& model) : impl_(std::make_unique<Impl>(model)) {}

// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
DenoiseState::~DenoiseState() = default;
DenoiseState::DenoiseState(DenoiseState&&) noexcept = default;
DenoiseState& DenoiseState::operator=(DenoiseState&&) noexcept = default;

float DenoiseState::process_frame(std::span<float> output, std::span<const float> input) {
    return impl_->process_frame(output, input);
}

const features::DenoiseFeatures& DenoiseState::features() const { return impl_->features_; }

const rnn::RnnState& DenoiseState::network() const { return impl_->rnn_; }

float DenoiseState::Impl::process_frame(std::span<float> output, std::span<const float> input) {
    VLMX_CHECK(input.size() == FRAME_SIZE && output.size() >= FRAME_SIZE,
               "denoiser frames hold {} samples, got {} in / {} out", FRAME_SIZE, input.size(),
               output.size());
    features_.push_input(input);
    const bool silent = features_.compute_frame_features();
    float vad = 0.0f;
    if (!silent) {
        BandValues g;
        rnn_.compute(g, std::span<float>(&vad, 1), features_.features);
        // Takes the network's raw gains, before the loop below raises them.
        features_.pitch_filter(g);
        // Gains may fall only so fast, which keeps the decay of a word natural.
        for (std::size_t i = 0; i < NB_BANDS; ++i) {
            // After a gain of 1, a steady 0.1 from the network comes out as 0.6, 0.36, 0.216, 0.13
            // and then 0.1.
            g[i] = std::max(g[i], 0.6f * last_gain_[i]);
            last_gain_[i] = g[i];
        }
        features_.apply_band_gains(g);
    }
    // Runs for silent frames too, to play out the tail of the previous frame and store the next
    // one; their spectrum passes with no gain applied.
    features_.synthesise(output);
    return vad;
}

}  // namespace quietgrain::denoise
