// The render history of the canceller: every render block with its spectrum,
// power spectrum and a decimated copy for delay estimation. Its read
// positions trail the write positions by the current echo delay, so that the
// echo remover reads the render block that produced the current echo.
// Every ring is allocated at construction; insert and prepare allocate nothing.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "echowell_aec3/alignment_mixer.hpp"
#include "echowell_aec3/block.hpp"
#include "echowell_aec3/config.hpp"
#include "echowell_aec3/decimator.hpp"
#include "echowell_aec3/render_buffer.hpp"

namespace echowell_aec3::render_delay_buffer {

enum class BufferingEvent : std::uint8_t { None = 0, RenderUnderrun = 1, RenderOverrun = 2 };

// The decimated render ring, newest sample first.
struct DownsampledRenderBuffer {
    std::vector<float> buffer;
    std::size_t read = 0;
    std::size_t write = 0;
};

class RenderDelayBuffer {
public:
    RenderDelayBuffer(const config::EchoCanceller3Config& config, int sample_rate_hz,
                      std::size_t render_channels);

    void reset();
    BufferingEvent insert(const block::Block& block);
    BufferingEvent prepare_capture_processing();
    // Aligns the read positions to `delay` blocks; false when it already was.
    bool align_from_delay(std::size_t delay);
    void align_from_external_delay();
    void set_external_delay(std::int32_t delay_blocks) { external_delay_ = delay_blocks; }
    bool has_external_delay() const { return external_delay_.has_value(); }

    const DownsampledRenderBuffer& downsampled() const { return low_rate_; }
    render_buffer::RenderBuffer render_buffer() const { return {blocks_, spectra_, ffts_}; }
    std::optional<std::size_t> delay() const { return current_delay_; }
    std::size_t max_delay() const { return max_delay_; }
    std::size_t buffer_latency() const;
    std::uint64_t capture_count() const { return capture_counter_; }
    void count_capture_block() { ++capture_counter_; }

private:
    void apply_total_delay(std::size_t delay);
    void advance_block_read();

    config::EchoCanceller3Config config_;
    std::size_t factor_;
    std::size_t sub_block_;
    DownsampledRenderBuffer low_rate_;
    render_buffer::BlockBuffer blocks_;
    render_buffer::SpectrumBuffer spectra_;
    render_buffer::FftBuffer ffts_;
    std::size_t max_delay_;
    std::optional<std::size_t> current_delay_;
    float render_gain_;
    alignment_mixer::AlignmentMixer mixer_;
    decimator::Decimator decimator_;
    std::array<float, kBlockSize> mixed_{};
    std::array<float, kBlockSize> decimated_{};
    std::size_t min_latency_ = 0;
    std::size_t excess_counter_ = 0;
    std::uint64_t render_counter_ = 0;
    std::uint64_t capture_counter_ = 0;
    std::optional<std::int32_t> external_delay_;
};

}  // namespace echowell_aec3::render_delay_buffer
