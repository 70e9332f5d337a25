/*
 * Extracts level, noise floor, brightness and voice activity from audio frames, and provides a
 * gate that fades audio in and out. The extractor carries its state from frame to frame and counts
 * each frame as 10 ms. The gate delays its input, so its fade can begin before the speech that
 * opened it comes out.
 */
#include "room/features.hpp"

#include <algorithm>
#include <cmath>

namespace room::features {

Features FeatureExtractor::process(std::span<const float> frame) {
    const auto n = static_cast<float>(std::max<std::size_t>(frame.size(), 1));
    float p = 0.0f, d = 0.0f;
    for (std::size_t i = 0; i < frame.size(); ++i) {
        p += frame[i] * frame[i];
        if (i > 0) d += (frame[i] - frame[i - 1]) * (frame[i] - frame[i - 1]);
    }
    p /= n;
    d /= n;
    // Relates sample-to-sample change to power: a constant signal gives about 0, while one
    // alternating in sign gives about 2, cut to 1.
    const float v = std::clamp(2.0f * d / (4.0f * p + 1e-12f), 0.0f, 1.0f);
    brightness_ += (v - brightness_) * 0.2f;

    const float frame_db = 10.0f * std::log10(p + 1e-10f);
    const bool audible = frame_db >= -88.0f;
    if (audible && !initialized_) {
        // Filling the whole history stops the first levels from being averaged with empty slots.
        std::fill(std::begin(powers_), std::end(powers_), p);
        floor_ = frame_db;
        initialized_ = true;
    }
    powers_[power_index_] = p;
    power_index_ = (power_index_ + 1) % 3;
    const float level = 10.0f * std::log10((powers_[0] + powers_[1] + powers_[2]) / 3.0f + 1e-10f);

    if (audible && initialized_) {
        block_min_ = std::min(block_min_, level);
        // Each block keeps the minimum of 10 audible frames; 15 finished blocks are remembered.
        if (++block_frames_ == 10) {
            minima_[minima_index_] = block_min_;
            minima_index_ = (minima_index_ + 1) % 15;
            block_min_ = kNone;
            block_frames_ = 0;
        }
    }
    float m = std::min(block_min_, audible ? level : kNone);
    for (float x : minima_) m = std::min(m, x);
    // The floor drops to a new minimum at once but climbs at a limited rate: 5 dB per second
    // allows 0.05 dB per frame.
    if (m != kNone) floor_ = m < floor_ ? m : std::min(m, floor_ + floor_rise_db_per_s * 0.01f);

    raw_voice_ = frame_db > min_level_db && frame_db > floor_ + margin_db;
    if (raw_voice_) {
        hangover_ = hangover_frames;
    } else if (hangover_ > 0) {
        // With hangover_frames at 3, voice stays set for two frames after the last raw one, as the
        // third brings the count to 0.
        --hangover_;
    }
    return Features{level, floor_, brightness_, raw_voice_ || hangover_ != 0, false};
}

}  // namespace room::features

namespace room::floor {

// Times become samples: at 16000, the 3 ms attack takes 48 steps and the 10 ms release 160. The
// delay is capped at 4800 samples.
Gate::Gate(std::uint32_t sample_rate, float lookahead_ms)
    : length_(std::min<std::size_t>(
          static_cast<std::size_t>(std::lround(lookahead_ms * static_cast<float>(sample_rate) / 1000.0f)),
          4800)),
      attack_(1.0f / std::max(3.0f * static_cast<float>(sample_rate) / 1000.0f, 1.0f)),
      release_(1.0f / std::max(10.0f * static_cast<float>(sample_rate) / 1000.0f, 1.0f)) {}

void Gate::reset() {
    std::fill(std::begin(line_), std::end(line_), 0.0f);
    index_ = 0;
    gain_ = 0.0f;
}

void Gate::process(std::span<const float> input, bool open, std::span<float> output) {
    const std::size_t n = std::min(input.size(), output.size());
    for (std::size_t i = 0; i < n; ++i) {
        float delayed = input[i];
        if (length_ > 0) {
            // The oldest sample is read before its slot is overwritten, giving a delay of exactly
            // length_. The line fills even while the gate is closed.
            delayed = line_[index_];
            line_[index_] = input[i];
            index_ = (index_ + 1) % length_;
        }
        // Steps of 1/48 or 1/160 do not add up to exactly 1 in float; a ramp
        // within rounding of its end is taken to be there.
        constexpr float kSnap = 1e-5f;
        gain_ = open ? (gain_ + attack_ >= 1.0f - kSnap ? 1.0f : gain_ + attack_)
                     : (gain_ - release_ <= kSnap ? 0.0f : gain_ - release_);
        output[i] = gain_ == 0.0f ? 0.0f : gain_ * delayed;
    }
}

}  // namespace room::floor
