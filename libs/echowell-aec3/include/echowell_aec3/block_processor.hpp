// The block canceller as its caller sees it: render blocks go into the
// render delay buffer; each capture block is aligned to the estimated echo
// delay and handed to the echo remover, which cancels and suppresses the
// echo in place. Built on a control thread; the render and capture steps run
// on the audio thread and allocate nothing.
#pragma once
#include <memory>
#include <optional>

#include "echowell_aec3/block.hpp"
#include "echowell_aec3/config.hpp"
#include "echowell_aec3/echo_path_delay.hpp"
#include "echowell_aec3/echo_remover.hpp"
#include "echowell_aec3/render_delay_buffer.hpp"
#include "echowell_aec3/render_delay_controller.hpp"

namespace echowell_aec3::block_processor {

class BlockProcessor {
public:
    static BlockProcessor with_backend(echowell_simd::SimdBackend backend,
                                       const config::EchoCanceller3Config& config, int sample_rate_hz,
                                       std::size_t render_channels, std::size_t capture_channels);

    // The render step: stores one render block.
    void buffer_render(const block::Block& render);

    // One capture block: on return `capture` holds the suppressed output (one
    // block late) and, when given, `linear_output` the linear canceller output.
    void process_capture(bool echo_path_gain_change, bool capture_saturated, block::Block* linear_output,
                         block::Block& capture);

    const render_delay_buffer::RenderDelayBuffer& render_buffer() const { return *render_buffer_; }
    const echo_remover::EchoRemover& echo_remover() const { return *echo_remover_; }
    const std::optional<echo_path_delay::EchoPathDelay>& delay_estimate() const { return delay_; }

private:
    BlockProcessor(echowell_simd::SimdBackend backend, const config::EchoCanceller3Config& config,
                   int sample_rate_hz, std::size_t render_channels, std::size_t capture_channels);

    config::EchoCanceller3Config config_;
    int sample_rate_hz_;
    std::unique_ptr<render_delay_buffer::RenderDelayBuffer> render_buffer_;
    std::unique_ptr<render_delay_controller::RenderDelayController> delay_controller_;
    std::unique_ptr<echo_remover::EchoRemover> echo_remover_;
    std::optional<echo_path_delay::EchoPathDelay> delay_;
    bool capture_started_ = false;
    bool render_started_ = false;
    render_delay_buffer::BufferingEvent last_render_event_ = render_delay_buffer::BufferingEvent::None;
};

}  // namespace echowell_aec3::block_processor
