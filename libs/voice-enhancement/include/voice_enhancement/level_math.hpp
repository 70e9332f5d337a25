// The compressor's per-sample logarithm and exponential, written so that the
// compiler can vectorise a loop of them: no library call, no branch. Both stay
// within about 1e-14 relative of std::log10 / std::exp over the ranges the
// compressor uses, far below what survives the final conversion to float.
#pragma once
#include <bit>
#include <cstdint>

namespace voice_enhancement::level_math {

// 20·log10(a) for a finite, normal a > 0. For 0 and subnormal a it gives a
// finite level of about -6160 dB instead.
inline double level_db(double a) {
    constexpr double kSqrt2 = 1.4142135623730951;
    constexpr double kLn2 = 0.6931471805599453;
    constexpr double kDbPerNeper = 8.685889638065037;  // 20 / ln(10)
    constexpr double kTwo52 = 4503599627370496.0;
    constexpr std::uint64_t kMantissa = 0x000FFFFFFFFFFFFFull;
    constexpr std::uint64_t kOne = 0x3FF0000000000000ull;
    constexpr std::uint64_t kTwo52Bits = 0x4330000000000000ull;

    // a = m · 2^e with m in [1, 2); the biased exponent becomes a double
    // through the 2^52 trick, which needs no integer conversion.
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(a);
    const double m = std::bit_cast<double>((bits & kMantissa) | kOne);
    const double e = std::bit_cast<double>((bits >> 52) | kTwo52Bits) - kTwo52 - 1023.0;

    // ln(m) = ln(sqrt 2) + 2·atanh(s) with s = (m − sqrt 2) / (m + sqrt 2),
    // |s| ≤ 0.1716 over the whole of [1, 2), so no range switch (and no
    // branch) is needed; m − sqrt 2 is exact.
    const double s = (m - kSqrt2) / (m + kSqrt2);
    const double s2 = s * s;
    double p = 1.0 / 19.0;
    p = p * s2 + 1.0 / 17.0;
    p = p * s2 + 1.0 / 15.0;
    p = p * s2 + 1.0 / 13.0;
    p = p * s2 + 1.0 / 11.0;
    p = p * s2 + 1.0 / 9.0;
    p = p * s2 + 1.0 / 7.0;
    p = p * s2 + 1.0 / 5.0;
    p = p * s2 + 1.0 / 3.0;
    p = p * s2 + 1.0;
    return (2.0 * s * p + (e + 0.5) * kLn2) * kDbPerNeper;
}

// exp(y) for |y| ≤ 700 (the caller keeps y there: the loop stays branch-free).
inline double exp(double y) {
    constexpr double kLog2e = 1.4426950408889634;
    constexpr double kLn2Hi = 0.6931471803691238;  // ln 2 split so that k·kLn2Hi is exact
    constexpr double kLn2Lo = 1.9082149292705877e-10;
    constexpr double kRound = 6755399441055744.0;  // 1.5·2^52: adding it rounds to an integer
    constexpr std::uint64_t kRoundBits = 0x4338000000000000ull;

    // y = k·ln2 + r with k an integer and |r| ≤ ln2 / 2.
    const double t = y * kLog2e + kRound;
    const double k = t - kRound;
    const double r = (y - k * kLn2Hi) - k * kLn2Lo;

    // exp(r) by its Taylor series to r^12 (the next term is below 2e-16).
    double p = 1.0 / 479001600.0;
    p = p * r + 1.0 / 39916800.0;
    p = p * r + 1.0 / 3628800.0;
    p = p * r + 1.0 / 362880.0;
    p = p * r + 1.0 / 40320.0;
    p = p * r + 1.0 / 5040.0;
    p = p * r + 1.0 / 720.0;
    p = p * r + 1.0 / 120.0;
    p = p * r + 1.0 / 24.0;
    p = p * r + 1.0 / 6.0;
    p = p * r + 0.5;
    p = p * r + 1.0;
    p = p * r + 1.0;

    // 2^k from the integer that the rounding left in t's low bits.
    const std::uint64_t k_bits = std::bit_cast<std::uint64_t>(t) - kRoundBits;
    return p * std::bit_cast<double>((k_bits + 1023) << 52);
}

}  // namespace voice_enhancement::level_math
