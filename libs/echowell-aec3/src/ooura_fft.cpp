#include "echowell_fft/ooura_fft.hpp"

#include <array>
#include <cmath>
#include <numbers>
#include <utility>

namespace echowell_fft::ooura_fft {
namespace {

// cos and sin of 2 pi k / 128, k = 0 .. 63, and the 6-bit reversal of 0 .. 63,
// computed once in double precision.
struct Tables {
    std::array<float, 64> cos128;
    std::array<float, 64> sin128;
    std::array<int, 64> reversed;
    Tables() {
        for (int k = 0; k < 64; ++k) {
            const double angle = 2.0 * std::numbers::pi * k / 128.0;
            cos128[k] = static_cast<float>(std::cos(angle));
            sin128[k] = static_cast<float>(std::sin(angle));
            int r = 0;
            for (int b = 0; b < 6; ++b) r |= ((k >> b) & 1) << (5 - b);
            reversed[k] = r;
        }
    }
};

const Tables& tables() {
    static const Tables t;
    return t;
}

// 64-point complex FFT in place on split arrays, unscaled. `sign` -1 uses
// e^(-i ...), +1 e^(+i ...).
void fft64(std::array<float, 64>& re, std::array<float, 64>& im, float sign) {
    const Tables& t = tables();
    for (int k = 0; k < 64; ++k) {
        const int r = t.reversed[k];
        if (k < r) {
            std::swap(re[k], re[r]);
            std::swap(im[k], im[r]);
        }
    }
    for (int len = 2; len <= 64; len <<= 1) {
        const int half = len / 2;
        const int stride = 128 / len;
        for (int j = 0; j < half; ++j) {
            const float wr = t.cos128[j * stride];
            const float wi = sign * t.sin128[j * stride];
            for (int start = j; start < 64; start += len) {
                const int a = start;
                const int b = start + half;
                const float vr = re[b] * wr - im[b] * wi;
                const float vi = re[b] * wi + im[b] * wr;
                re[b] = re[a] - vr;
                im[b] = im[a] - vi;
                re[a] += vr;
                im[a] += vi;
            }
        }
    }
}

}  // namespace

void forward(std::span<float, 128> a) {
    const Tables& t = tables();
    std::array<float, 64> zr;
    std::array<float, 64> zi;
    for (int n = 0; n < 64; ++n) {
        zr[n] = a[2 * n];
        zi[n] = a[2 * n + 1];
    }
    fft64(zr, zi, -1.0f);
    // Split the half-length transform of even and odd samples into the real
    // transform X[k] = E[k] + e^(-2 pi i k / 128) O[k]; the packed layout
    // holds R = Re X and I = -Im X.
    a[0] = zr[0] + zi[0];
    a[1] = zr[0] - zi[0];
    for (int k = 1; k < 64; ++k) {
        const float er = 0.5f * (zr[k] + zr[64 - k]);
        const float ei = 0.5f * (zi[k] - zi[64 - k]);
        const float or_ = 0.5f * (zi[k] + zi[64 - k]);
        const float oi = -0.5f * (zr[k] - zr[64 - k]);
        const float c = t.cos128[k];
        const float s = -t.sin128[k];
        a[2 * k] = er + (c * or_ - s * oi);
        a[2 * k + 1] = -(ei + (c * oi + s * or_));
    }
}

void inverse(std::span<float, 128> a) {
    const Tables& t = tables();
    std::array<float, 64> zr;
    std::array<float, 64> zi;
    // X[k] = R[k] - i I[k]; rebuild the even and odd half transforms and
    // combine them as Z = E + i O.
    const auto x_re = [&a](int k) { return k == 0 ? a[0] : (k == 64 ? a[1] : a[2 * k]); };
    const auto x_im = [&a](int k) { return k == 0 || k == 64 ? 0.0f : -a[2 * k + 1]; };
    for (int k = 0; k < 64; ++k) {
        const float xr = x_re(k), xi = x_im(k);
        const float yr = x_re(64 - k), yi = -x_im(64 - k);  // conj X[64 - k]
        const float er = 0.5f * (xr + yr);
        const float ei = 0.5f * (xi + yi);
        const float dr = 0.5f * (xr - yr);
        const float di = 0.5f * (xi - yi);
        const float c = t.cos128[k];
        const float s = t.sin128[k];  // times e^(+2 pi i k / 128)
        const float or_ = dr * c - di * s;
        const float oi = dr * s + di * c;
        zr[k] = er - oi;
        zi[k] = ei + or_;
    }
    fft64(zr, zi, 1.0f);
    for (int n = 0; n < 64; ++n) {
        a[2 * n] = zr[n];
        a[2 * n + 1] = zi[n];
    }
}

}  // namespace echowell_fft::ooura_fft
