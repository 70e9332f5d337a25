// Partitioned-block frequency-domain FIR filter of the echo path: partition p
// holds, per render channel, the spectrum of 64 taps and is applied to the
// render spectrum p blocks back. Its length can change at once or over a
// linear ramp; each adaptation constrains one partition to 64 causal taps.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "echowell_aec3/aec3_common.hpp"
#include "echowell_aec3/render_buffer.hpp"

namespace echowell_aec3::adaptive_fir_filter {

// Moves a time-domain response `samples` taps later (earlier when negative),
// zeros where nothing moved in.
void shift_response(std::span<float> response, int samples);

class AdaptiveFirFilter {
public:
    AdaptiveFirFilter(echowell_simd::SimdBackend backend, std::size_t max_size, std::size_t initial_size,
                      std::size_t ramp_blocks, std::size_t render_channels);

    // The predicted echo spectrum of the current block.
    void filter(const render_buffer::RenderBuffer& render, FftData& s) const;

    void adapt(const render_buffer::RenderBuffer& render, const FftData& g);
    // Also keeps the time-domain response `impulse_response` up to date.
    void adapt_with_impulse_response(const render_buffer::RenderBuffer& render, const FftData& g,
                                     std::vector<float>& impulse_response);

    // Per-partition power response, the largest over render channels.
    void compute_frequency_response(std::vector<PowerSpectrum>& h2) const;

    void scale_filter(float factor);
    void set_filter(std::size_t count, const std::vector<std::vector<FftData>>& source);
    void clear_tail();
    // Moves the partitions by `blocks` towards the start (away from it when
    // negative) over the maximum length: after the render alignment moved
    // by that many blocks, the filter models the same echo path.
    void shift_partitions(int blocks);
    // Moves the impulse response `samples` taps later (earlier when
    // negative) over the maximum length: the echo now reaches the capture
    // that much later against the render, along the same path.
    void shift_taps(int samples);
    void resize_now(std::size_t size);
    void resize_ramped(std::size_t size);

    std::size_t size_partitions() const { return current_size_; }
    std::size_t max_size_partitions() const { return max_size_; }
    const std::vector<std::vector<FftData>>& partitions() const { return h_; }

private:
    void adapt_and_update_size(const render_buffer::FftBuffer& ffts, const FftData& g);
    void update_size();
    void zero_partitions(std::size_t from, std::size_t to);
    // Inverse-transforms, keeps the first 64 taps (scaled to the signal), and
    // transforms back; the taps are left in `taps`.
    void constrain(FftData& h, std::array<float, kFftLength>& taps) const;
    void advance_constraint();

    echowell_simd::SimdBackend backend_;
    std::size_t render_channels_;
    std::size_t max_size_;
    std::size_t current_size_;
    std::size_t target_size_;
    std::size_t old_target_size_;
    std::size_t partition_to_constrain_ = 0;
    std::int32_t ramp_blocks_;
    float one_by_ramp_blocks_;
    std::int32_t ramp_remaining_ = 0;
    std::vector<std::vector<FftData>> h_;
    std::vector<float> shifted_response_;  // max_size_ × 64, for shift_taps()
};

}  // namespace echowell_aec3::adaptive_fir_filter
