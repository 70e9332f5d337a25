#include "quietgrain/denoise.hpp"

#include <algorithm>

#include "vlmx/contract.hpp"

namespace quietgrain::denoise {

namespace {

rnn::RnnModel builtin_model() {
    auto model = rnn::RnnModel::from_bytes_impl(rnn::builtin_weights());
    VLMX_CHECK(model.has_value(), "the built-in weight table is unreadable: {}", model.error().full_text());
    return *model;
}

}  // namespace

DenoiseState::DenoiseState() : DenoiseState(builtin_model()) {}

DenoiseState::DenoiseState(const rnn::RnnModel& model) : rnn_(model) {}

float DenoiseState::process_frame(std::span<float> output, std::span<const float> input) {
    VLMX_CHECK(input.size() == FRAME_SIZE && output.size() >= FRAME_SIZE,
               "denoiser frames hold {} samples, got {} in / {} out", FRAME_SIZE, input.size(),
               output.size());
    features_.push_input(input);
    const bool silent = features_.compute_frame_features();
    float vad = 0.0f;
    if (!silent) {
        BandValues g;
        rnn_.compute(g, std::span<float>(&vad, 1), features_.features);
        features_.pitch_filter(g);
        // Gains may fall only so fast, which keeps the decay of a word natural.
        for (std::size_t i = 0; i < NB_BANDS; ++i) {
            g[i] = std::max(g[i], 0.6f * last_gain_[i]);
            last_gain_[i] = g[i];
        }
        features_.apply_band_gains(g);
    }
    features_.synthesise(output);
    return vad;
}

}  // namespace quietgrain::denoise
