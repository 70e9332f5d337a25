/*
 * Changes the sample rate by a whole factor, down with Decimator and up with Interpolator, both
 * using the same windowed-sinc low-pass. Each object keeps the tail of its past input in front of
 * the new frame, so filtering runs on across frame borders. The frame length given at construction
 * must match the input of each process() call; with a factor of 1 the samples are only copied.
 */
#include "echo_cancellation/fir.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <numbers>

namespace echo_cancellation::fir {

namespace {

// Modified Bessel function of the first kind, order 0, by its power series.
double bessel_i0(double z) {
    const double quarter = z * z / 4.0;
    double sum = 1.0;
    double term = 1.0;
    for (int k = 1; k <= 59; ++k) {
        term *= quarter / (static_cast<double>(k) * static_cast<double>(k));
        sum += term;
        if (term < sum * 1e-14) break;
    }
    return sum;
}

}  // namespace

std::vector<float> lowpass_for(std::size_t factor) {
    if (factor <= 1) return {1.0f};
    const std::size_t n = factor == 2 ? 49 : 97;
    // The cutoff is in cycles per sample at the higher rate. Factor 3 gives 1/6, which is 8 kHz at
    // 48 kHz.
    const double fc = 8000.0 / (static_cast<double>(factor) * 16000.0);
    constexpr double kBeta = 5.65;
    const double m = static_cast<double>(n - 1) * 0.5;
    const double i0_beta = bessel_i0(kBeta);
    std::vector<double> taps(n);
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double c = static_cast<double>(i) - m;
        // At the centre the sinc quotient would be 0 / 0, so its limit 2 * fc is used.
        const double h =
            c == 0.0 ? 2.0 * fc : std::sin(2.0 * std::numbers::pi * fc * c) / (std::numbers::pi * c);
        // Rounding could push the value slightly below zero at the end taps, and the square root
        // would then be NaN.
        const double window = bessel_i0(kBeta * std::sqrt(std::max(1.0 - (c / m) * (c / m), 0.0))) / i0_beta;
        taps[i] = h * window;
        sum += taps[i];
    }
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(taps[i] / sum);
    return out;
}

Decimator::Decimator(std::size_t factor, std::size_t frame)
    : taps_(lowpass_for(factor)),
      history_(taps_.size() - 1 + frame, 0.0f),
      factor_(std::max<std::size_t>(factor, 1)) {}

void Decimator::process(std::span<const float> input, std::span<float> output) {
    if (factor_ == 1) {
        std::copy_n(input.begin(), std::min(input.size(), output.size()), output.begin());
        return;
    }
    assert(input.size() == factor_ * output.size() && history_.size() == taps_.size() - 1 + input.size());
    const std::size_t keep = taps_.size() - 1;
    std::copy(history_.end() - static_cast<std::ptrdiff_t>(keep), history_.end(), history_.begin());
    std::copy(input.begin(), input.end(), history_.begin() + static_cast<std::ptrdiff_t>(keep));
    for (std::size_t i = 0; i < output.size(); ++i) {
        // Starting at factor_ - 1 makes the last output use the newest input. For factor 3 and 480
        // inputs, output 159 covers entries 479 to 575 of 576. The taps are symmetric, so running
        // them forwards in time is still a convolution.
        const float* window = history_.data() + factor_ - 1 + factor_ * i;
        float acc = 0.0f;
        for (std::size_t k = 0; k < taps_.size(); ++k) acc += taps_[k] * window[k];
        output[i] = acc;
    }
}

void Decimator::reset() { std::fill(history_.begin(), history_.end(), 0.0f); }

Interpolator::Interpolator(std::size_t factor, std::size_t frame)
    : factor_(std::max<std::size_t>(factor, 1)) {
    const std::vector<float> taps = lowpass_for(factor_);
    // Rounded up so that no tap is lost: 97 taps at factor 3 give 33 per phase.
    length_ = (taps.size() + factor_ - 1) / factor_;
    phases_.assign(factor_, std::vector<float>(length_, 0.0f));
    for (std::size_t j = 0; j < factor_; ++j) {
        for (std::size_t k = 0; k < length_; ++k) {
            const std::size_t index = j + k * factor_;
            // Phase j takes each factor_-th tap from j on, and indexes past the end become 0, such
            // as 1 + 32 * 3 = 97. Scaling by the factor makes up for the level lost when one input
            // sample feeds factor_ outputs.
            phases_[j][k] = index < taps.size() ? static_cast<float>(factor_) * taps[index] : 0.0f;
        }
    }
    history_.assign(frame + length_ - 1, 0.0f);
}

void Interpolator::process(std::span<const float> input, std::span<float> output) {
    if (factor_ == 1) {
        std::copy_n(input.begin(), std::min(input.size(), output.size()), output.begin());
        return;
    }
    assert(output.size() == factor_ * input.size() && history_.size() == input.size() + length_ - 1);
    const std::size_t keep = length_ - 1;
    std::copy(history_.end() - static_cast<std::ptrdiff_t>(keep), history_.end(), history_.begin());
    std::copy(input.begin(), input.end(), history_.begin() + static_cast<std::ptrdiff_t>(keep));
    for (std::size_t i = 0; i < input.size(); ++i) {
        // The oldest sample read is newest - (length_ - 1), which for i = 0 is the first history
        // entry.
        const float* newest = history_.data() + i + length_ - 1;
        for (std::size_t j = 0; j < factor_; ++j) {
            const std::vector<float>& phase = phases_[j];
            float acc = 0.0f;
            for (std::size_t k = 0; k < length_; ++k) acc += *(newest - k) * phase[k];
            output[factor_ * i + j] = acc;
        }
    }
}

void Interpolator::reset() { std::fill(history_.begin(), history_.end(), 0.0f); }

}  // namespace echo_cancellation::fir
