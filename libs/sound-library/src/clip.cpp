/*
 * Renders block by block from a shared clip, carrying the read position and the wrapped flag
 * across calls, so block size never affects the loop.
 */
#include "sound_library/clip.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace sound_library::clip {

ClipPlayer::ClipPlayer(Clip clip) : clip_(std::move(clip)) {
    const std::uint64_t len = clip_ ? clip_->size() : 0;
    fade_len_ = std::min<std::uint64_t>(len / 4, kMaxFade);
}

bool ClipPlayer::render(std::span<float> out) {
    if (!clip_ || clip_->empty()) {
        std::fill(out.begin(), out.end(), 0.0f);
        return false;
    }
    const std::vector<float>& c = *clip_;
    const std::uint64_t len = c.size();
    // Eight samples give a fade of 2 and a period of 6: c[6] and c[7] sound only blended into c[0]
    // and c[1].
    const std::uint64_t period = len - fade_len_;
    const auto fade = static_cast<float>(fade_len_);
    for (float& y : out) {
        const std::uint64_t i = position_;
        float x = c[i];
        // False throughout when fade_len_ is 0 (under four samples), so the division is never
        // reached.
        if (wrapped_ && i < fade_len_) {
            const float t = (static_cast<float>(i) + 0.5f) / fade * (std::numbers::pi_v<float> / 2.0f);
            x = std::sin(t) * c[i] + std::cos(t) * c[period + i];
        }
        y = x;
        position_ = i + 1;
        if (position_ == period) {
            position_ = 0;
            wrapped_ = true;
        }
    }
    return true;
}

}  // namespace sound_library::clip
