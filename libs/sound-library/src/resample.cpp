#include "sound_library/resample.hpp"

#include <kissfft/kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

#include <fmt/format.h>

namespace sound_library::resample {
namespace {

// Blocks of about a quarter of a 1024-frame chunk keep the transforms short.
constexpr std::size_t kTargetBlock = 256;
// A mixed-radix FFT costs about n x p for a prime factor p: beyond this the
// conversion of a long clip would take minutes.
constexpr std::uint64_t kLargestPrimeFactor = 1000;

std::uint64_t largest_prime_factor(std::uint64_t n) {
    std::uint64_t largest = 1;
    for (std::uint64_t p = 2; p * p <= n; ++p) {
        while (n % p == 0) {
            largest = p;
            n /= p;
        }
    }
    return n > 1 ? std::max(largest, n) : largest;
}

// Blackman-Harris window at x in [0, 1], squared.
double window(double x) {
    const double w = 0.35875 - 0.48829 * std::cos(2 * std::numbers::pi * x) +
                     0.14128 * std::cos(4 * std::numbers::pi * x) -
                     0.01168 * std::cos(6 * std::numbers::pi * x);
    return w * w;
}

struct FftrDeleter {
    void operator()(kiss_fftr_state* cfg) const { kiss_fftr_free(cfg); }
};
using Fftr = std::unique_ptr<kiss_fftr_state, FftrDeleter>;

}  // namespace

struct FftResampler::Plans {
    Fftr forward;             // 2 x block_in points
    Fftr inverse;             // 2 x block_out points
    std::vector<float> gain;  // the filter's (real) response on the forward bins, with 1 / (2 x block_in)
};

std::expected<FftResampler, std::string> FftResampler::create(std::uint32_t in_rate, std::uint32_t out_rate) {
    if (in_rate == 0 || out_rate == 0) {
        return std::unexpected(std::string("sample rates must be positive"));
    }
    const std::uint64_t g = std::gcd(in_rate, out_rate);
    const std::uint64_t down = in_rate / g;
    const std::uint64_t up = out_rate / g;
    const std::uint64_t k = std::max<std::uint64_t>(1, (kTargetBlock + down / 2) / down);
    const std::uint64_t worst = std::max(largest_prime_factor(down), largest_prime_factor(up));
    if (worst > kLargestPrimeFactor) {
        return std::unexpected(fmt::format("the ratio {}:{} needs transforms with a prime factor of {}",
                                           in_rate, out_rate, worst));
    }
    FftResampler r(in_rate, out_rate, k * down, k * up);
    if (!r.plans_) {
        return std::unexpected(std::string("cannot set up the transforms"));
    }
    return r;
}

FftResampler::FftResampler(std::uint32_t in_rate, std::uint32_t out_rate, std::size_t block_in,
                           std::size_t block_out)
    : in_rate_(in_rate), out_rate_(out_rate), block_in_(block_in), block_out_(block_out) {
    const std::size_t n = 2 * block_in_;
    auto plans = std::make_shared<Plans>();
    plans->forward.reset(kiss_fftr_alloc(static_cast<int>(n), 0, nullptr, nullptr));
    plans->inverse.reset(kiss_fftr_alloc(static_cast<int>(2 * block_out_), 1, nullptr, nullptr));
    if (!plans->forward || !plans->inverse) {
        return;
    }

    // A zero-phase windowed-sinc low-pass at the input rate, half as long as
    // a block on each side, so that a filtered block fits the transform
    // without wrapping: its tail lands in [block, 1.5 block) and its
    // anticipation in [1.5 block, 2 block).
    const std::size_t half = block_in_ / 2;
    const double nyquist = 0.5 * std::min(in_rate_, out_rate_) / static_cast<double>(in_rate_);
    const double cutoff = nyquist * (1.0 - 8.0 / static_cast<double>(2 * half + 1));
    std::vector<double> h(n, 0.0);
    double sum = 0.0;
    for (std::ptrdiff_t j = -static_cast<std::ptrdiff_t>(half); j <= static_cast<std::ptrdiff_t>(half); ++j) {
        const double x = 2.0 * cutoff * static_cast<double>(j);
        const double sinc = j == 0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
        const double w = half == 0 ? 1.0 : window((static_cast<double>(j) + half) / (2.0 * half));
        const double v = 2.0 * cutoff * sinc * w;
        h[j >= 0 ? static_cast<std::size_t>(j) : n - static_cast<std::size_t>(-j)] = v;
        sum += v;
    }
    std::vector<float> hf(n);
    for (std::size_t i = 0; i < n; ++i) hf[i] = static_cast<float>(h[i] / sum);
    std::vector<kiss_fft_cpx> spectrum(block_in_ + 1);
    kiss_fftr(plans->forward.get(), hf.data(), spectrum.data());
    plans->gain.resize(block_in_ + 1);
    for (std::size_t b = 0; b <= block_in_; ++b) {
        plans->gain[b] = spectrum[b].r / static_cast<float>(n);
    }
    plans_ = std::move(plans);
}

std::vector<float> FftResampler::convert(std::span<const float> input) const {
    const std::uint64_t out_len =
        (static_cast<std::uint64_t>(input.size()) * out_rate_ + in_rate_ - 1) / in_rate_;
    std::vector<float> out(out_len, 0.0f);
    const std::size_t n = 2 * block_in_;
    const std::size_t m = 2 * block_out_;
    const std::size_t shared_bins = std::min(block_in_, block_out_);
    std::vector<float> frame(n);
    std::vector<kiss_fft_cpx> spectrum(block_in_ + 1);
    std::vector<kiss_fft_cpx> resized(block_out_ + 1);
    std::vector<float> result(m);

    for (std::size_t start = 0, block = 0; start < input.size(); start += block_in_, ++block) {
        const std::size_t count = std::min(block_in_, input.size() - start);
        std::fill(frame.begin(), frame.end(), 0.0f);
        std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(start), count, frame.begin());
        kiss_fftr(plans_->forward.get(), frame.data(), spectrum.data());

        std::fill(resized.begin(), resized.end(), kiss_fft_cpx{0.0f, 0.0f});
        for (std::size_t b = 0; b <= shared_bins; ++b) {
            resized[b].r = spectrum[b].r * plans_->gain[b];
            resized[b].i = spectrum[b].i * plans_->gain[b];
        }
        resized[block_out_].i = 0.0f;  // the output's Nyquist bin of a real signal
        kiss_fftri(plans_->inverse.get(), resized.data(), result.data());

        const auto origin = static_cast<std::int64_t>(block * block_out_);
        const std::size_t split = m * 3 / 4;
        for (std::size_t t = 0; t < m; ++t) {
            const std::int64_t at =
                origin + static_cast<std::int64_t>(t) - (t < split ? 0 : static_cast<std::int64_t>(m));
            if (at >= 0 && static_cast<std::uint64_t>(at) < out_len) {
                out[static_cast<std::size_t>(at)] += result[t];
            }
        }
    }
    return out;
}

}  // namespace sound_library::resample
