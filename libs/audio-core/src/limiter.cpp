#include "audio_core/limiter.hpp"

#include <algorithm>
#include <cmath>

namespace audio_core::limiter {

namespace {

constexpr float kSampleRate = 48000.0f;

// Smallest value of the ring, four lanes at a time so that it vectorises.
float ring_minimum(const std::vector<float>& ring) {
    const std::size_t n = ring.size();
    const float* v = ring.data();
    float m0 = v[0], m1 = v[0], m2 = v[0], m3 = v[0];
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        m0 = v[i] < m0 ? v[i] : m0;
        m1 = v[i + 1] < m1 ? v[i + 1] : m1;
        m2 = v[i + 2] < m2 ? v[i + 2] : m2;
        m3 = v[i + 3] < m3 ? v[i + 3] : m3;
    }
    for (; i < n; ++i) m0 = v[i] < m0 ? v[i] : m0;
    return std::min(std::min(m0, m1), std::min(m2, m3));
}

}  // namespace

Limiter::Limiter(std::size_t lookahead, float ceiling_db, float release_ms)
    : requirement_(std::max<std::size_t>(lookahead, 1) + 1, 1.0f),
      history_(requirement_.size(), 1.0f),
      delay_(std::max<std::size_t>(lookahead, 1), 0.0f),
      history_sum_(static_cast<double>(history_.size())),
      ceiling_(std::pow(10.0f, std::min(ceiling_db, 0.0f) / 20.0f)),
      release_coeff_(1.0f - std::exp(-1.0f / (std::max(release_ms, 1.0f) / 1000.0f * kSampleRate))) {}

float Limiter::process(std::span<float> samples) {
    const std::size_t ring_len = requirement_.size();
    const std::size_t delay_len = delay_.size();
    const double window = static_cast<double>(ring_len);
    float lowest = 1.0f;
    for (float& sample : samples) {
        const float x = std::isfinite(sample) ? sample : 0.0f;
        const float magnitude = std::fabs(x);
        requirement_[ring_pos_] = magnitude > ceiling_ ? ceiling_ / magnitude : 1.0f;

        const float needed = ring_minimum(requirement_);
        gain_ = std::min(gain_ + release_coeff_ * (1.0f - gain_), needed);

        history_sum_ += static_cast<double>(gain_ - history_[ring_pos_]);
        history_[ring_pos_] = gain_;
        ring_pos_ = ring_pos_ + 1 == ring_len ? 0 : ring_pos_ + 1;

        const float delayed = delay_[delay_pos_];
        delay_[delay_pos_] = x;
        delay_pos_ = delay_pos_ + 1 == delay_len ? 0 : delay_pos_ + 1;

        const float applied = std::clamp(static_cast<float>(history_sum_ / window), 0.0f, 1.0f);
        lowest = std::min(lowest, applied);
        sample = std::clamp(applied * delayed, -ceiling_, ceiling_);
    }
    return lowest;
}

}  // namespace audio_core::limiter
