/*
 * Couples the far-end and near-end streams: render blocks go into a delay buffer, and each capture
 * block is matched with the render that caused its echo before the echo remover works on it. The
 * delay comes from the delay controller or, when that was not created, from outside. Buffer
 * trouble and delay changes are collected in one change record, which the remover receives along
 * with the audio. Render has to arrive first, since capture blocks before it are only counted and
 * pass unchanged.
 */
#include "echowell_aec3/block_processor.hpp"

namespace echowell_aec3::block_processor {

using echo_path_change::EchoPathChange;
using render_delay_buffer::BufferingEvent;

BlockProcessor BlockProcessor::with_backend(echowell_simd::SimdBackend backend,
                                            const config::EchoCanceller3Config& config, int sample_rate_hz,
                                            std::size_t render_channels, std::size_t capture_channels) {
    return BlockProcessor(backend, config, sample_rate_hz, render_channels, capture_channels);
}

BlockProcessor::BlockProcessor(echowell_simd::SimdBackend backend, const config::EchoCanceller3Config& config,
                               int sample_rate_hz, std::size_t render_channels, std::size_t capture_channels)
    : config_(config), sample_rate_hz_(sample_rate_hz) {
    render_buffer_ =
        std::make_unique<render_delay_buffer::RenderDelayBuffer>(config, sample_rate_hz, render_channels);
    // A null controller marks the external delay mode, which is why each use below tests the
    // pointer.
    if (!config.external_delay) {
        delay_controller_ = std::make_unique<render_delay_controller::RenderDelayController>(
            backend, config, capture_channels);
    }
    echo_remover_ = std::make_unique<echo_remover::EchoRemover>(config, backend, sample_rate_hz,
                                                                render_channels, capture_channels);
}

void BlockProcessor::buffer_render(const block::Block& render) {
    last_render_event_ = render_buffer_->insert(render);
    render_started_ = true;
}

void BlockProcessor::process_capture(bool echo_path_gain_change, bool capture_saturated,
                                     block::Block* linear_output, block::Block& capture) {
    if (!render_started_) {
        render_buffer_->count_capture_block();
        return;
    }
    if (!capture_started_) {
        capture_started_ = true;
        // Render queued before the first processed capture block says nothing about the real
        // offset between the streams, so both the buffer and the controller start afresh.
        render_buffer_->reset();
        if (delay_controller_) delay_controller_->reset(true);
    }

    EchoPathChange change;
    change.gain_change = echo_path_gain_change;
    if (last_render_event_ == BufferingEvent::RenderOverrun) {
        if (delay_controller_) delay_controller_->reset(true);
        change.delay_change = EchoPathChange::DelayAdjustment::BufferFlush;
    }
    // Cleared once read, so that one overrun is not reported again with the next capture block.
    last_render_event_ = BufferingEvent::None;

    // An underrun restarts the delay search through the other reset mode, but is not entered in
    // the change record.
    if (render_buffer_->prepare_capture_processing() == BufferingEvent::RenderUnderrun && delay_controller_) {
        delay_controller_->reset(false);
    }

    if (delay_controller_) {
        // The remover runs at the end of this method, so its answer on whether the filter holds
        // the echo dates from the previous processed block.
        delay_ = delay_controller_->get_delay(render_buffer_->downsampled(), capture,
                                              echo_remover_->state().linear_filter_holds_echo());
        // Read before the alignment, which may alter it. Going from 12 to 15 blocks gives a shift
        // of 3. With no earlier delay the shift keeps its default.
        const std::optional<std::size_t> before = render_buffer_->delay();
        if (delay_ && render_buffer_->align_from_delay(delay_->delay)) {
            // Replaces a buffer flush noted above, as the record holds a single kind of delay
            // change.
            change.delay_change = EchoPathChange::DelayAdjustment::NewDetectedDelay;
            if (before) {
                change.delay_shift_blocks = static_cast<int>(delay_->delay) - static_cast<int>(*before);
            }
        }
        change.clock_drift = delay_controller_->has_clock_drift();
    } else {
        render_buffer_->align_from_external_delay();
        // Until an external delay has been supplied, the capture block is returned unprocessed.
        if (!render_buffer_->has_external_delay()) return;
        change.clock_drift = false;
    }

    echo_remover_->process_capture(change, capture_saturated, delay_, render_buffer_->render_buffer(),
                                   linear_output, capture);
}

}  // namespace echowell_aec3::block_processor
