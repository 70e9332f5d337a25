/*
 * Models the echo path as a chain of 64-tap partitions held as 128-point spectra, and predicts
 * echo by summing each partition times the render spectrum of matching age. Adaptation first
 * settles the filter length, then adds the gradient to the active partitions, then cleans one
 * partition in the time domain, taking turns from call to call. Storage is allocated for the
 * maximum length, and the current size decides how much of it filters and adapts. Partitions that
 * become active are cleared first, so old coefficients cannot return. Shifting, scaling and
 * copying act on the same coefficients between blocks.
 */
#include "echowell_aec3/adaptive_fir_filter.hpp"

#include <algorithm>
#include <cmath>

namespace echowell_aec3::adaptive_fir_filter {

namespace simd = echowell_simd;

// Positive samples move the response later, negative ones earlier; taps pushed past an end are
// lost. With 128 taps, a shift of 70 moves tap 0 to tap 70 and clears taps 0 to 69.
void shift_response(std::span<float> response, int samples) {
    const auto n = static_cast<long>(response.size());
    // Catches shifts as long as the response in either direction, and an empty response, so the
    // branches below stay inside the range.
    if (samples >= n || -samples >= n) {
        std::fill(response.begin(), response.end(), 0.0f);
    } else if (samples > 0) {
        std::shift_right(response.begin(), response.end(), samples);
        std::fill_n(response.begin(), samples, 0.0f);
    } else if (samples < 0) {
        std::shift_left(response.begin(), response.end(), -samples);
        // samples is negative here, so end() + samples is where the vacated tail begins.
        std::fill(response.end() + samples, response.end(), 0.0f);
    }
}

// A ramp of zero blocks gets a zero reciprocal instead of a division by zero; update_size() then
// never enters its ramp branch and jumps to the target.
AdaptiveFirFilter::AdaptiveFirFilter(simd::SimdBackend backend, std::size_t max_size,
                                     std::size_t initial_size, std::size_t ramp_blocks,
                                     std::size_t render_channels)
    : backend_(backend),
      render_channels_(render_channels),
      max_size_(max_size),
      current_size_(std::min(max_size, initial_size)),
      target_size_(current_size_),
      old_target_size_(current_size_),
      ramp_blocks_(static_cast<std::int32_t>(ramp_blocks)),
      one_by_ramp_blocks_(ramp_blocks > 0 ? 1.0f / static_cast<float>(ramp_blocks) : 0.0f),
      h_(max_size, std::vector<FftData>(render_channels)),
      shifted_response_(max_size * kBlockSize, 0.0f) {}

void AdaptiveFirFilter::filter(const render_buffer::RenderBuffer& render, FftData& s) const {
    s.clear();
    const auto& ffts = render.fft_buffer();
    std::size_t i = ffts.pos.read;
    for (std::size_t p = 0; p < current_size_; ++p) {
        for (std::size_t c = 0; c < render_channels_; ++c) {
            const FftData& x = ffts.buffer[i][c];
            const FftData& h = h_[p][c];
            // The kernel covers bins 0 to 63, a multiple of its four lanes; bin 64 is done by hand
            // with the same complex product.
            simd::complex_multiply_accumulate_standard(backend_, x.re, x.im, h.re, h.im, s.re, s.im, 64);
            s.re[64] = (s.re[64] + x.re[64] * h.re[64]) - x.im[64] * h.im[64];
            s.im[64] = (s.im[64] + x.re[64] * h.im[64]) + x.im[64] * h.re[64];
        }
        i = ffts.pos.next(i);
    }
}

void AdaptiveFirFilter::zero_partitions(std::size_t from, std::size_t to) {
    for (std::size_t p = from; p < to; ++p) {
        for (FftData& h : h_[p]) h.clear();
    }
}

// Moves the length linearly to its target, rounding down. Going from 10 to 20 partitions over 4
// blocks gives 12, 15, 17 and 20. The start length stays fixed until the ramp has ended, since
// each step interpolates from it.
void AdaptiveFirFilter::update_size() {
    const std::size_t old = current_size_;
    if (ramp_remaining_ > 0) {
        --ramp_remaining_;
        const float f = static_cast<float>(ramp_remaining_) * one_by_ramp_blocks_;
        current_size_ = static_cast<std::size_t>(f * static_cast<float>(old_target_size_) +
                                                 (1.0f - f) * static_cast<float>(target_size_));
        // A shrinking filter could leave this index past the active part, where the impulse
        // response update would write outside its vector.
        partition_to_constrain_ =
            std::min(partition_to_constrain_, current_size_ > 0 ? current_size_ - 1 : 0);
    } else {
        old_target_size_ = target_size_;
        current_size_ = target_size_;
    }
    // Partitions beyond the old size may still hold coefficients from a longer filter.
    if (current_size_ > old) zero_partitions(old, current_size_);
}

void AdaptiveFirFilter::adapt_and_update_size(const render_buffer::FftBuffer& ffts, const FftData& g) {
    update_size();
    std::size_t i = ffts.pos.read;
    for (std::size_t p = 0; p < current_size_; ++p) {
        for (std::size_t c = 0; c < render_channels_; ++c) {
            const FftData& x = ffts.buffer[i][c];
            FftData& h = h_[p][c];
            // Multiplies by the conjugate of the render spectrum, which correlates it with g;
            // filter() uses the plain product. Hence the opposite signs in the bin 64 lines.
            simd::complex_multiply_accumulate(backend_, x.re, x.im, g.re, g.im, h.re, h.im, 64);
            h.re[64] = (h.re[64] + x.re[64] * g.re[64]) + x.im[64] * g.im[64];
            h.im[64] = (h.im[64] + x.re[64] * g.im[64]) - x.im[64] * g.re[64];
        }
        i = ffts.pos.next(i);
    }
}

// Keeps a partition to 64 real taps. Adaptation in the frequency domain spreads energy into the
// second half of the 128 samples, which would wrap around as circular convolution, so that half is
// zeroed. The factor 1/64 undoes the unscaled inverse transform.
void AdaptiveFirFilter::constrain(FftData& h, std::array<float, kFftLength>& taps) const {
    fft_inverse(h, taps);
    for (std::size_t k = 0; k < kFftLengthBy2; ++k) taps[k] *= 1.0f / 64.0f;
    std::fill(taps.begin() + kFftLengthBy2, taps.end(), 0.0f);
    // Transforms a copy, so taps still holds the time-domain result the callers read.
    std::array<float, kFftLength> frame = taps;
    fft_forward(frame, h);
}

// With 12 partitions, each one is constrained every twelfth call. Testing for size zero first
// keeps the unsigned subtraction from wrapping.
void AdaptiveFirFilter::advance_constraint() {
    partition_to_constrain_ =
        current_size_ > 0 && partition_to_constrain_ < current_size_ - 1 ? partition_to_constrain_ + 1 : 0;
}

void AdaptiveFirFilter::adapt(const render_buffer::RenderBuffer& render, const FftData& g) {
    adapt_and_update_size(render.fft_buffer(), g);
    if (current_size_ == 0) return;
    std::array<float, kFftLength> taps;
    for (FftData& h : h_[partition_to_constrain_]) constrain(h, taps);
    advance_constraint();
}

// Refreshes just the 64 taps of the partition constrained in this call; the others keep values
// from earlier turns. Resizing drops taps beyond the current length and adds zeros for new ones.
void AdaptiveFirFilter::adapt_with_impulse_response(const render_buffer::RenderBuffer& render,
                                                    const FftData& g, std::vector<float>& impulse_response) {
    adapt_and_update_size(render.fft_buffer(), g);
    impulse_response.resize(kBlockSize * current_size_, 0.0f);
    if (current_size_ == 0) return;
    const std::size_t p = partition_to_constrain_;
    float* taps_out = impulse_response.data() + p * kBlockSize;
    std::fill(taps_out, taps_out + kBlockSize, 0.0f);
    std::array<float, kFftLength> taps;
    for (std::size_t c = 0; c < render_channels_; ++c) {
        constrain(h_[p][c], taps);
        for (std::size_t k = 0; k < kBlockSize; ++k) {
            // Keeps the tap of largest magnitude over the render channels, sign included: -0.5
            // wins over 0.3.
            if (c == 0 || std::fabs(taps_out[k]) < std::fabs(taps[k])) taps_out[k] = taps[k];
        }
    }
    advance_constraint();
}

void AdaptiveFirFilter::compute_frequency_response(std::vector<PowerSpectrum>& h2) const {
    h2.resize(current_size_);
    for (std::size_t p = 0; p < current_size_; ++p) {
        h2[p].fill(0.0f);
        for (const FftData& h : h_[p]) {
            for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
                // Takes the strongest render channel per bin, not the sum over channels.
                h2[p][k] = std::max(h2[p][k], h.re[k] * h.re[k] + h.im[k] * h.im[k]);
            }
        }
    }
}

// Covers inactive partitions too, so the whole stored filter keeps one scale.
void AdaptiveFirFilter::scale_filter(float factor) {
    for (auto& partition : h_) {
        for (FftData& h : partition) {
            for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
                h.re[k] *= factor;
                h.im[k] *= factor;
            }
        }
    }
}

// Partitions past the shortest of the three lengths keep their own coefficients.
void AdaptiveFirFilter::set_filter(std::size_t count, const std::vector<std::vector<FftData>>& source) {
    const std::size_t n = std::min(current_size_, std::min(count, source.size()));
    for (std::size_t p = 0; p < n; ++p) {
        const std::size_t channels = std::min(h_[p].size(), source[p].size());
        for (std::size_t c = 0; c < channels; ++c) {
            h_[p][c] = source[p][c];
            // Bins 0 and 64 of a real signal's spectrum have no imaginary part.
            h_[p][c].im[0] = 0.0f;
            h_[p][c].im[64] = 0.0f;
        }
    }
}

void AdaptiveFirFilter::clear_tail() { zero_partitions(current_size_, max_size_); }

// The sign runs opposite to shift_response(): positive blocks move the filter towards shorter
// delays. With 12 partitions and blocks = 2, partition 2 becomes partition 0, and the two rotated
// to the end are cleared.
void AdaptiveFirFilter::shift_partitions(int blocks) {
    const auto n = static_cast<long>(max_size_);
    if (blocks >= n || -blocks >= n) {
        zero_partitions(0, max_size_);
    } else if (blocks > 0) {
        std::rotate(h_.begin(), h_.begin() + blocks, h_.end());
        zero_partitions(max_size_ - static_cast<std::size_t>(blocks), max_size_);
    } else if (blocks < 0) {
        std::rotate(h_.begin(), h_.end() + blocks, h_.end());
        zero_partitions(0, static_cast<std::size_t>(-blocks));
    }
}

// Works on the joined time response because taps cross partition borders: a shift of 70 takes tap
// 0 of partition 0 to tap 6 of partition 1. All partitions of a channel must therefore be
// collected before any is written back.
void AdaptiveFirFilter::shift_taps(int samples) {
    if (samples == 0) return;
    std::vector<float>& response = shifted_response_;
    std::array<float, kFftLength> taps;
    for (std::size_t c = 0; c < render_channels_; ++c) {
        for (std::size_t p = 0; p < max_size_; ++p) {
            constrain(h_[p][c], taps);
            std::copy_n(taps.begin(), kBlockSize, response.begin() + static_cast<long>(p * kBlockSize));
        }
        shift_response(response, samples);
        for (std::size_t p = 0; p < max_size_; ++p) {
            std::copy_n(response.begin() + static_cast<long>(p * kBlockSize), kBlockSize, taps.begin());
            // The previous pass used taps as transform input, so the zero half is restored each
            // time.
            std::fill(taps.begin() + kBlockSize, taps.end(), 0.0f);
            fft_forward(taps, h_[p][c]);
        }
    }
}

void AdaptiveFirFilter::resize_now(std::size_t size) {
    target_size_ = std::min(max_size_, size);
    const std::size_t old = current_size_;
    current_size_ = old_target_size_ = target_size_;
    if (current_size_ > old) zero_partitions(old, current_size_);
    partition_to_constrain_ = std::min(partition_to_constrain_, current_size_ > 0 ? current_size_ - 1 : 0);
    // Cancels a running ramp, which would otherwise go on changing the size.
    ramp_remaining_ = 0;
}

// Only sets the goal; the size moves at the next adaptation.
void AdaptiveFirFilter::resize_ramped(std::size_t size) {
    target_size_ = std::min(max_size_, size);
    ramp_remaining_ = ramp_blocks_;
}

}  // namespace echowell_aec3::adaptive_fir_filter
