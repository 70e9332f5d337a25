#include "echowell_fft/ooura_fft.hpp"

#include <array>
#include <cmath>
#include <complex>
#include <numbers>

namespace echowell_fft::ooura_fft {
namespace {

using Complex = std::complex<float>;

// Unit roots e^(-2 pi i k / 128), k = 0 .. 63, computed once in double.
struct Tables {
    std::array<Complex, 64> root128;
    std::array<int, 64> reversed;
    Tables() {
        for (int k = 0; k < 64; ++k) {
            const double angle = -2.0 * std::numbers::pi * k / 128.0;
            root128[k] = Complex(static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle)));
            int r = 0;
            for (int b = 0; b < 6; ++b) r |= ((k >> b) & 1) << (5 - b);
            reversed[k] = r;
        }
    }
};

// Plain complex product, without the library's NaN recovery path.
inline Complex mul(Complex a, Complex b) {
    return Complex(a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real());
}

const Tables& tables() {
    static const Tables t;
    return t;
}

// 64-point complex FFT in place; sign -1 uses e^(-i...), +1 e^(+i...), unscaled.
void fft64(std::array<Complex, 64>& z, int sign) {
    const Tables& t = tables();
    for (int k = 0; k < 64; ++k) {
        if (k < t.reversed[k]) std::swap(z[k], z[t.reversed[k]]);
    }
    for (int len = 2; len <= 64; len <<= 1) {
        const int half = len / 2;
        const int stride = 128 / len;  // step through the 128th roots
        for (int start = 0; start < 64; start += len) {
            for (int j = 0; j < half; ++j) {
                Complex w = t.root128[j * stride];
                if (sign > 0) w = std::conj(w);
                const Complex u = z[start + j];
                const Complex v = mul(z[start + j + half], w);
                z[start + j] = u + v;
                z[start + j + half] = u - v;
            }
        }
    }
}

}  // namespace

void forward(std::span<float, 128> a) {
    const Tables& t = tables();
    std::array<Complex, 64> z;
    for (int n = 0; n < 64; ++n) z[n] = Complex(a[2 * n], a[2 * n + 1]);
    fft64(z, -1);
    // Split the half-length transform into the real transform X[k] (negative
    // exponent); the packed layout holds R = Re X and I = -Im X.
    a[0] = z[0].real() + z[0].imag();
    a[1] = z[0].real() - z[0].imag();
    for (int k = 1; k < 64; ++k) {
        const Complex zk = z[k];
        const Complex zc = std::conj(z[64 - k]);
        const Complex even = 0.5f * (zk + zc);
        const Complex odd = mul(Complex(0.0f, -0.5f), zk - zc);
        const Complex x = even + mul(t.root128[k], odd);
        a[2 * k] = x.real();
        a[2 * k + 1] = -x.imag();
    }
}

void inverse(std::span<float, 128> a) {
    const Tables& t = tables();
    std::array<Complex, 65> x;
    x[0] = Complex(a[0], 0.0f);
    x[64] = Complex(a[1], 0.0f);
    for (int k = 1; k < 64; ++k) x[k] = Complex(a[2 * k], -a[2 * k + 1]);
    std::array<Complex, 64> z;
    for (int k = 0; k < 64; ++k) {
        const Complex xc = std::conj(x[64 - k]);
        const Complex even = 0.5f * (x[k] + xc);
        const Complex odd = mul(0.5f * (x[k] - xc), std::conj(t.root128[k]));
        z[k] = even + Complex(-odd.imag(), odd.real());
    }
    fft64(z, +1);
    for (int n = 0; n < 64; ++n) {
        a[2 * n] = z[n].real();
        a[2 * n + 1] = z[n].imag();
    }
}

}  // namespace echowell_fft::ooura_fft
