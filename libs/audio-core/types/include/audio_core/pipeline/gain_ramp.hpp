// The linear gain ramp behind every switch of the voice chain, so that no
// switch clicks. Single precision, as the chain's results are pinned in it.
#pragma once

namespace audio_core::pipeline {

struct GainRamp {
    // 1440 samples (30 ms at 48 kHz) unless a stage says otherwise.
    static constexpr float kDefaultLength = 1440.0f;

    float current = 0.0f;
    float target = 0.0f;
    float step = 0.0f;
    float length = kDefaultLength;

    // A ramp resting at `value`.
    static constexpr GainRamp at(float value, float length = kDefaultLength) {
        return GainRamp{value, value, 0.0f, length};
    }

    // Heads for `new_target` from wherever the ramp is now.
    constexpr void set_target(float new_target) {
        target = new_target;
        step = (target - current) / length;
    }

    // Moves one sample; lands exactly on the target instead of overshooting.
    constexpr float advance() {
        if (current != target) {
            current += step;
            if ((step > 0.0f && current >= target) || (step < 0.0f && current <= target) || step == 0.0f) {
                current = target;
            }
        }
        return current;
    }

    constexpr bool fully_off() const { return current == 0.0f && target == 0.0f; }
};

}  // namespace audio_core::pipeline
