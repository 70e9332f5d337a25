// A decoded clip (mono, 48 kHz, shared and immutable) and the player that
// loops it seamlessly: every pass after the first starts with an equal-power
// crossfade from the clip's tail into its head.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "sound_library/source.hpp"

namespace sound_library {

// Several players may share one clip; its last owner frees it, which the
// engine arranges to happen off the processing thread.
using Clip = std::shared_ptr<const std::vector<float>>;

}  // namespace sound_library

namespace sound_library::clip {

class ClipPlayer final : public SoundSource {
public:
    static constexpr std::uint64_t kMaxFade = 2400;  // 50 ms

    // Fades over a quarter of a short clip, 50 ms of a longer one.
    explicit ClipPlayer(Clip clip);

    // Loops for ever; only an empty clip writes zeros and answers false.
    bool render(std::span<float> out) override;

    std::uint64_t fade_len() const { return fade_len_; }
    std::uint64_t position() const { return position_; }
    bool wrapped() const { return wrapped_; }

private:
    Clip clip_;
    std::uint64_t position_ = 0;
    std::uint64_t fade_len_ = 0;
    bool wrapped_ = false;
};

}  // namespace sound_library::clip
