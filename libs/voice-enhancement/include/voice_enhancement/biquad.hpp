// Second-order filter sections of the enhancer (Audio EQ Cookbook designs at
// 48 kHz), run in transposed direct form II in double precision.
#pragma once
#include <cmath>

namespace voice_enhancement {

enum class BandKind { LowShelf, Peak, HighShelf };

struct Biquad {
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;

    static Biquad high_pass(double freq_hz);
    static Biquad band(BandKind kind, double freq_hz, double gain_db, double q);
};

struct BiquadState {
    double z1 = 0.0;
    double z2 = 0.0;

    double run(const Biquad& c, double x) {
        const double y = z1 + c.b0 * x;
        z1 = z2 + c.b1 * x - c.a1 * y;
        z2 = c.b2 * x - c.a2 * y;
        // Decaying states would otherwise sink into denormals and slow the
        // hop down by orders of magnitude.
        if (std::abs(z1) < 1e-24) z1 = 0.0;
        if (std::abs(z2) < 1e-24) z2 = 0.0;
        return y;
    }
    void clear() { z1 = z2 = 0.0; }
};

}  // namespace voice_enhancement
