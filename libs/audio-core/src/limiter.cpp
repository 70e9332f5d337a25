#include "audio_core/limiter.hpp"

#include <algorithm>
#include <cmath>

#include "audio_core/pipeline/sample_rate.hpp"

namespace audio_core::limiter {

namespace {

constexpr float kSampleRate = static_cast<float>(pipeline::kSampleRate);

}  // namespace

Limiter::Limiter(std::size_t lookahead, float ceiling_db, float release_ms)
    : needs_(std::max<std::size_t>(lookahead, 1) + 1),
      history_(needs_.size(), 1.0f),
      delay_(std::max<std::size_t>(lookahead, 1), 0.0f),
      history_sum_(static_cast<double>(history_.size())),
      ceiling_(std::pow(10.0f, std::min(ceiling_db, 0.0f) / 20.0f)),
      release_coeff_(1.0f - std::exp(-1.0f / (std::max(release_ms, 1.0f) / 1000.0f * kSampleRate))) {}

float Limiter::process(std::span<float> samples) {
    const std::size_t ring_len = history_.size();
    const std::size_t delay_len = delay_.size();
    const double window = static_cast<double>(ring_len);
    float lowest = 1.0f;
    for (float& sample : samples) {
        const float x = std::isfinite(sample) ? sample : 0.0f;
        const float magnitude = std::fabs(x);
        const float need = magnitude > ceiling_ ? ceiling_ / magnitude : 1.0f;

        // Slide the window: drop the need that just left it (at most one per
        // sample), and needs at least as large as the new one, which can never
        // be the minimum again. Before N + 1 samples were seen, the missing
        // entries count as 1, which never lowers a minimum of needs <= 1.
        auto at = [&](std::size_t k) {
            const std::size_t i = needs_head_ + k;
            return i >= ring_len ? i - ring_len : i;
        };
        if (needs_size_ > 0 && needs_[needs_head_].sample + ring_len <= sample_) {
            needs_head_ = at(1);
            --needs_size_;
        }
        while (needs_size_ > 0 && needs_[at(needs_size_ - 1)].gain >= need) --needs_size_;
        needs_[at(needs_size_)] = Need{sample_, need};
        ++needs_size_;
        ++sample_;
        const float needed = needs_[needs_head_].gain;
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
