/*
 * Buffers render audio as time blocks, spectra, power spectra and decimated samples, and places
 * the read positions so that render lines up with capture. insert writes one block, and
 * prepare_capture_processing consumes one per capture block. The time blocks advance through
 * rising indices, while the other rings run downwards, so older data lies at higher indices there.
 * A total delay is the wanted delay plus the blocks still waiting in the low-rate ring. Overruns
 * and excess latency lead to reset.
 */
#include "echowell_aec3/render_delay_buffer.hpp"

#include <algorithm>
#include <cmath>

namespace echowell_aec3::render_delay_buffer {

RenderDelayBuffer::RenderDelayBuffer(const config::EchoCanceller3Config& config, int sample_rate_hz,
                                     std::size_t render_channels)
    : config_(config),
      factor_(config.delay_decimation),
      sub_block_(kBlockSize / config.delay_decimation),
      max_delay_(0),
      render_gain_(std::pow(10.0f, config.render_gain_db / 20.0f)),
      mixer_(render_channels, config.render_mixing),
      decimator_(config.delay_decimation) {
    const std::size_t low_rate_size = sub_block_ * (24 * config.delay_filter_count + 33);
    low_rate_.buffer.assign(low_rate_size, 0.0f);
    const std::size_t ring = config.filter_refined.blocks + low_rate_size / sub_block_ + 1;
    blocks_.pos.size = ring;
    const std::size_t bands = static_cast<std::size_t>(std::max(1, sample_rate_hz / 16000));
    blocks_.buffer.assign(ring, block::Block(bands, render_channels));
    spectra_.pos.size = ring;
    spectra_.buffer.assign(ring, std::vector<PowerSpectrum>(render_channels, PowerSpectrum{}));
    ffts_.pos.size = ring;
    ffts_.buffer.assign(ring, std::vector<FftData>(render_channels));
    // With 5 delay filters and 13 refined blocks, ring is 13 + 153 + 1 = 167 and the limit 153,
    // which leaves 13 blocks of history behind the furthest read position.
    max_delay_ = ring - 1 - config.filter_refined.blocks;
    reset();
}

std::size_t RenderDelayBuffer::buffer_latency() const {
    const std::size_t n = low_rate_.buffer.size();
    return ((n + low_rate_.read - low_rate_.write) % n) / sub_block_;
}

// The offsets have opposite signs because the rings run in opposite directions; all three reads
// end up d blocks behind their writes.
void RenderDelayBuffer::apply_total_delay(std::size_t d) {
    const long delay = static_cast<long>(d);
    blocks_.pos.read = blocks_.pos.offset(blocks_.pos.write, -delay);
    spectra_.pos.read = spectra_.pos.offset(spectra_.pos.write, delay);
    ffts_.pos.read = ffts_.pos.offset(ffts_.pos.write, delay);
}

void RenderDelayBuffer::reset() {
    // A minimum of zero means the first check window after a reset cannot report excess render.
    min_latency_ = 0;
    excess_counter_ = 0;
    low_rate_.read = (low_rate_.write + sub_block_) % low_rate_.buffer.size();
    if (external_delay_) {
        const std::int32_t e = *external_delay_;
        // An external delay of 10 gives d = 8; less the latency of one sub-block set above,
        // current_delay_ becomes 7.
        std::size_t d = e <= 3 ? 1 : static_cast<std::size_t>(e - 2);
        d = std::min(d, max_delay_);
        apply_total_delay(d);
        const std::size_t distance =
            (spectra_.pos.read + spectra_.pos.size - spectra_.pos.write) % spectra_.pos.size;
        const std::size_t latency = buffer_latency();
        current_delay_ = distance >= latency ? distance - latency : 0;
    } else {
        apply_total_delay(config_.delay_default_blocks);
        // Left empty so that the next align_from_delay takes effect whatever delay it brings.
        current_delay_.reset();
    }
}

BufferingEvent RenderDelayBuffer::insert(const block::Block& block) {
    ++render_counter_;
    const std::size_t n = low_rate_.buffer.size();
    // Adding n first keeps the unsigned index from dropping below zero.
    low_rate_.write = (low_rate_.write + n - sub_block_) % n;
    const std::size_t previous_block = blocks_.pos.write;
    blocks_.pos.write = blocks_.pos.next(blocks_.pos.write);
    spectra_.pos.write = spectra_.pos.previous(spectra_.pos.write);
    ffts_.pos.write = ffts_.pos.previous(ffts_.pos.write);

    // Only noted here, as the block must be stored first; the reset at the end then works from the
    // new write positions.
    const bool overrun = low_rate_.write == low_rate_.read || blocks_.pos.write == blocks_.pos.read;

    block::Block& stored = blocks_.buffer[blocks_.pos.write];
    stored.assign(block);
    if (render_gain_ != 1.0f) {
        for (float& v : stored.all()) v *= render_gain_;
    }

    mixer_.produce_output(stored, mixed_);
    const std::span<float> decimated(decimated_.data(), sub_block_);
    decimator_.decimate(mixed_, decimated);
    for (std::size_t k = 0; k < sub_block_; ++k) {
        // Stored in reverse, so the newest sample sits at the write index and age grows with the
        // index, as the matched filter expects.
        low_rate_.buffer[(low_rate_.write + k) % n] = decimated[sub_block_ - 1 - k];
    }

    const block::Block& previous = blocks_.buffer[previous_block];
    std::array<float, kFftLength> frame;
    for (std::size_t ch = 0; ch < stored.channels(); ++ch) {
        const auto old_half = previous.view(0, ch);
        const auto new_half = stored.view(0, ch);
        // Each transform covers the previous and the new block of the lowest band, so successive
        // frames overlap by half.
        std::copy(old_half.begin(), old_half.end(), frame.begin());
        std::copy(new_half.begin(), new_half.end(), frame.begin() + kBlockSize);
        FftData& spectrum = ffts_.buffer[ffts_.pos.write][ch];
        fft_forward(frame, spectrum);
        PowerSpectrum& power = spectra_.buffer[spectra_.pos.write][ch];
        for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
            power[k] = spectrum.re[k] * spectrum.re[k] + spectrum.im[k] * spectrum.im[k];
        }
    }

    if (overrun) {
        reset();
        return BufferingEvent::RenderOverrun;
    }
    return BufferingEvent::None;
}

void RenderDelayBuffer::advance_block_read() {
    // Testing one ring is enough, since all three keep the same distance between read and write.
    if (blocks_.pos.read == blocks_.pos.write) return;
    blocks_.pos.read = blocks_.pos.next(blocks_.pos.read);
    spectra_.pos.read = spectra_.pos.previous(spectra_.pos.read);
    ffts_.pos.read = ffts_.pos.previous(ffts_.pos.read);
}

BufferingEvent RenderDelayBuffer::prepare_capture_processing() {
    ++capture_counter_;
    const std::size_t latency = buffer_latency();
    // The smallest latency in the window is judged, so a brief burst of render does not count as
    // excess.
    min_latency_ = std::min(min_latency_, latency);
    bool excess = false;
    if (++excess_counter_ >= config_.excess_render_check_blocks) {
        excess = min_latency_ > config_.excess_render_limit_blocks;
        min_latency_ = latency;
        excess_counter_ = 0;
    }
    if (excess) {
        reset();
        return BufferingEvent::RenderOverrun;
    }
    // No render is waiting. The block reads still advance, which shortens the total delay by one,
    // and current_delay_ follows; the low-rate read stays put.
    if (low_rate_.read == low_rate_.write) {
        advance_block_read();
        if (current_delay_ && *current_delay_ > 0) current_delay_ = *current_delay_ - 1;
        return BufferingEvent::RenderUnderrun;
    }
    const std::size_t n = low_rate_.buffer.size();
    low_rate_.read = (low_rate_.read + n - sub_block_) % n;
    advance_block_read();
    return BufferingEvent::None;
}

bool RenderDelayBuffer::align_from_delay(std::size_t delay) {
    if (current_delay_ && *current_delay_ == delay) return false;
    current_delay_ = delay;
    // Delay 5 with 2 blocks waiting puts the reads 7 blocks behind the writes.
    apply_total_delay(std::min(delay + buffer_latency(), max_delay_));
    return true;
}

void RenderDelayBuffer::align_from_external_delay() {
    if (!external_delay_) return;
    // The counter difference is the render lead over capture: delay 10, counters 105 and 103 and
    // one block of headroom give 11. Signed arithmetic lets a negative total clamp to 0.
    const long total = static_cast<long>(*external_delay_) + static_cast<long>(render_counter_) -
                       static_cast<long>(capture_counter_) -
                       static_cast<long>(config_.delay_headroom_samples / kBlockSize);
    apply_total_delay(static_cast<std::size_t>(std::clamp(total, 0L, static_cast<long>(max_delay_))));
}

}  // namespace echowell_aec3::render_delay_buffer
