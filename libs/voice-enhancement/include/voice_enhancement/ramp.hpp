// The enhancer's parameter glide: a linear ramp in double precision that
// covers any change in 1440 samples and stops exactly at its target.
#pragma once

namespace voice_enhancement {

struct Ramp {
    static constexpr double kLength = 1440.0;

    double current = 0.0;
    double target = 0.0;
    double step = 0.0;

    static Ramp at(double value) { return Ramp{value, value, 0.0}; }

    void glide_to(double t) {
        target = t;
        step = (t - current) / kLength;
    }
    void jump_to(double t) { *this = at(t); }
    void finish() { jump_to(target); }

    // One sample's advance; returns whether the value changed.
    bool advance() {
        if (current == target) {
            return false;
        }
        current += step;
        if ((step > 0.0 && current >= target) || (step < 0.0 && current <= target) || step == 0.0) {
            current = target;
        }
        return true;
    }

    bool advance(int samples) {
        bool moved = false;
        for (int i = 0; i < samples; ++i) {
            moved = advance() || moved;
        }
        return moved;
    }

    bool at_target() const { return current == target; }
    bool fully_off() const { return current == 0.0 && target == 0.0; }
};

}  // namespace voice_enhancement
