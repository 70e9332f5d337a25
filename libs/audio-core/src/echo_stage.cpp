/*
 * Removes echo from one hop of input: the samples pass through a delay ring, then block by block
 * through the canceller, and a gain ramp blends the result with the undelayed input. process()
 * returns true when the stage is idle and the caller should use its own input, and false when the
 * result is in the stage's buffer. Setters only change targets and counters; the sound moves in
 * later process() calls.
 */
#include "audio_core/pipeline/echo_stage.hpp"

#include <algorithm>

#include "audio_core/pipeline/sample_rate.hpp"

namespace audio_core::pipeline {

std::optional<EchoStage> EchoStage::create(const EchoConfig& config, std::size_t hop) {
    // process() cuts the hop into whole blocks, so a remainder would run past the end of the
    // buffer.
    if (hop == 0 || hop % kBlock != 0) return std::nullopt;
    auto canceller = echo_cancellation::canceller::EchoCanceller::create(kSampleRate, kBlock);
    if (!canceller) return std::nullopt;
    return EchoStage(std::move(*canceller), config, hop);
}

// The ring has one slot more than kMaxDelay, so the longest delay still reads the oldest sample
// and not the one just written.
EchoStage::EchoStage(echo_cancellation::canceller::EchoCanceller canceller, const EchoConfig& config,
                     std::size_t hop)
    : canceller_(std::move(canceller)),
      ring_(kMaxDelay + 1, 0.0f),
      ramp_(GainRamp::at(config.enabled ? 1.0f : 0.0f)),
      requested_(config.enabled),
      buffer_(hop, 0.0f) {
    canceller_.set_strength(config.strength);
    canceller_.set_active(true);
}

// Switching on from fully off waits for the delay rounded up to blocks, plus one: 1000 samples in
// 480-sample blocks give 4. A repeated request returns early and cannot restart that wait.
void EchoStage::set_cancellation(bool on) {
    if (on == requested_) return;
    requested_ = on;
    if (!on) {
        warmup_blocks_ = 0;
        ramp_.set_target(0.0f);
    } else if (!ramp_.fully_off()) {
        warmup_blocks_ = 0;
        ramp_.set_target(1.0f);
    } else {
        // From fully off: let the delay ring refill before the canceller's
        // output is used; the fade-in starts when the warm-up ends.
        warmup_blocks_ = (current_delay_ + kBlock - 1) / kBlock + 1;
    }
}

void EchoStage::set_extra_delay_samples(std::size_t samples) {
    // The limit keeps the read position in process() inside the ring.
    const std::size_t d = std::min(samples, kMaxDelay);
    if (d == current_delay_) return;
    // A crossfade that has not reached its middle keeps fading from the
    // older delay.
    const bool early = crossfade_left_ > 0 && 2 * (kCrossfade - crossfade_left_) < kCrossfade;
    // Past the middle the newer delay dominates, so it becomes the one to fade from.
    if (!early) previous_delay_ = current_delay_;
    current_delay_ = d;
    crossfade_left_ = kCrossfade;
}

bool EchoStage::process(std::span<const float> input, std::span<const float> reference) {
    if (!requested_ && ramp_.fully_off()) {
        if (ran_) {
            // Cleared once, on the first idle hop, so a later start cannot replay old sound.
            std::fill(ring_.begin(), ring_.end(), 0.0f);
            crossfade_left_ = 0;
            previous_delay_ = current_delay_;
        }
        ran_ = false;
        return true;
    }
    const std::size_t len = ring_.size();
    std::copy(input.begin(), input.end(), buffer_.begin());
    for (std::size_t b = 0; b < buffer_.size(); b += kBlock) {
        const std::span<float> block(buffer_.data() + b, kBlock);
        for (std::size_t j = 0; j < kBlock; ++j) {
            write_ = write_ + 1 == len ? 0 : write_ + 1;
            ring_[write_] = block[j];
            // Adding len first keeps the unsigned subtraction from wrapping; a delay of 0 reads
            // the sample just written.
            float delayed = ring_[(write_ + len - current_delay_) % len];
            if (crossfade_left_ > 0) {
                const float w = 1.0f - static_cast<float>(crossfade_left_) / static_cast<float>(kCrossfade);
                --crossfade_left_;
                const float old = ring_[(write_ + len - previous_delay_) % len];
                delayed = w * delayed + (1.0f - w) * old;
            }
            block[j] = delayed;
        }
        // Runs during warm-up and fades too, so the canceller sees an unbroken signal before its
        // output is heard.
        canceller_.process(block, reference.subspan(b, kBlock));
        const std::span<const float> raw = input.subspan(b, kBlock);
        if (warmup_blocks_ > 0) {
            std::copy(raw.begin(), raw.end(), block.begin());
            if (--warmup_blocks_ == 0 && requested_) ramp_.set_target(1.0f);
        } else if (!(ramp_.current == 1.0f && ramp_.target == 1.0f)) {
            for (std::size_t j = 0; j < kBlock; ++j) {
                const float g = ramp_.advance();
                block[j] = raw[j] + g * (block[j] - raw[j]);
            }
        }
    }
    ran_ = true;
    return false;
}

}  // namespace audio_core::pipeline
