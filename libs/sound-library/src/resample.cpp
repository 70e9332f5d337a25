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
// Frames per output block at most: the working memory of a conversion grows
// with the output block, and a file declaring a rate of a few hertz would
// otherwise ask for blocks of millions of frames (hundreds of megabytes).
// Every rate from about 190 Hz up keeps its usual blocks.
constexpr std::uint64_t kLargestOutputBlock = 65536;
// Frames per input block at most: a rate far above 48 kHz whose ratio does
// not reduce (16,777,217 Hz is 97 x 257 x 673) would otherwise ask for
// transforms of tens of millions of points, hundreds of megabytes and
// minutes, for a clip of a few samples. The rates in use reduce to short
// blocks: 44.1 kHz and its multiples to 147 frames, 384 kHz to 8.
constexpr std::uint64_t kLargestInputBlock = 65536;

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
    const std::uint64_t k =
        std::max<std::uint64_t>(1, std::min((kTargetBlock + down / 2) / down, kLargestOutputBlock / up));
    const std::uint64_t worst = std::max(largest_prime_factor(down), largest_prime_factor(up));
    if (worst > kLargestPrimeFactor) {
        return std::unexpected(fmt::format("the ratio {}:{} needs transforms with a prime factor of {}",
                                           in_rate, out_rate, worst));
    }
    if (k * down > kLargestInputBlock) {
        return std::unexpected(
            fmt::format("the ratio {}:{} needs input blocks of {} frames", in_rate, out_rate, k * down));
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
    std::vector<float> out;
    out.reserve((static_cast<std::uint64_t>(input.size()) * out_rate_ + in_rate_ - 1) / in_rate_);
    ResampleStream stream(*this);
    stream.push(input, out);
    stream.finish(out);
    return out;
}

static_assert(sizeof(std::complex<float>) == sizeof(kiss_fft_cpx));

ResampleStream::ResampleStream(FftResampler resampler)
    : r_(std::move(resampler)),
      sums_(3 * r_.block_out_ + 2, 0.0f),
      frame_(2 * r_.block_in_),
      result_(2 * r_.block_out_),
      spectrum_(r_.block_in_ + 1),
      resized_(r_.block_out_ + 1) {
    pending_.reserve(r_.block_in_);
}

void ResampleStream::run_block(std::span<const float> input) {
    const std::size_t m = 2 * r_.block_out_;
    const std::size_t shared_bins = std::min(r_.block_in_, r_.block_out_);
    auto* spectrum = reinterpret_cast<kiss_fft_cpx*>(spectrum_.data());
    auto* resized = reinterpret_cast<kiss_fft_cpx*>(resized_.data());
    std::fill(frame_.begin(), frame_.end(), 0.0f);
    std::copy(input.begin(), input.end(), frame_.begin());
    kiss_fftr(r_.plans_->forward.get(), frame_.data(), spectrum);

    std::fill(resized_.begin(), resized_.end(), std::complex<float>(0.0f, 0.0f));
    for (std::size_t b = 0; b <= shared_bins; ++b) {
        resized[b].r = spectrum[b].r * r_.plans_->gain[b];
        resized[b].i = spectrum[b].i * r_.plans_->gain[b];
    }
    resized[r_.block_out_].i = 0.0f;  // the output's Nyquist bin of a real signal
    kiss_fftri(r_.plans_->inverse.get(), resized, result_.data());

    // The block's output starts at its origin; its last quarter is the
    // filter's anticipation and lands before the origin.
    const auto origin = static_cast<std::int64_t>(blocks_ * r_.block_out_);
    const std::size_t split = m * 3 / 4;
    for (std::size_t t = 0; t < m; ++t) {
        const std::int64_t at =
            origin + static_cast<std::int64_t>(t) - (t < split ? 0 : static_cast<std::int64_t>(m));
        if (at >= static_cast<std::int64_t>(emitted_)) {
            sums_[static_cast<std::size_t>(at - static_cast<std::int64_t>(emitted_))] += result_[t];
        }
    }
    ++blocks_;
}

void ResampleStream::emit_until(std::uint64_t end, std::vector<float>& out) {
    if (end <= emitted_) return;
    const auto n = static_cast<std::size_t>(end - emitted_);
    out.insert(out.end(), sums_.begin(), sums_.begin() + static_cast<std::ptrdiff_t>(n));
    sums_.erase(sums_.begin(), sums_.begin() + static_cast<std::ptrdiff_t>(n));
    sums_.resize(3 * r_.block_out_ + 2, 0.0f);
    emitted_ = end;
}

void ResampleStream::push(std::span<const float> input, std::vector<float>& out) {
    consumed_ += input.size();
    const std::size_t m = 2 * r_.block_out_;
    while (!input.empty()) {
        const std::size_t take = std::min(input.size(), r_.block_in_ - pending_.size());
        pending_.insert(pending_.end(), input.begin(), input.begin() + static_cast<std::ptrdiff_t>(take));
        input = input.subspan(take);
        if (pending_.size() < r_.block_in_) break;
        run_block(pending_);
        pending_.clear();
        // The next block reaches back to its own origin less the anticipation.
        const std::uint64_t next_origin = blocks_ * r_.block_out_;
        const std::uint64_t reach = m - m * 3 / 4;
        emit_until(next_origin > reach ? next_origin - reach : 0, out);
    }
}

void ResampleStream::finish(std::vector<float>& out) {
    if (!pending_.empty()) {
        run_block(pending_);
        pending_.clear();
    }
    const std::uint64_t total = (consumed_ * r_.out_rate_ + r_.in_rate_ - 1) / r_.in_rate_;
    emit_until(total, out);
}

}  // namespace sound_library::resample
