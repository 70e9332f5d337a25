/*
 * Converts the sample rate of one channel with a windowed-sinc kernel, tabulated at evenly spaced
 * phases and interpolated between them. Each process() call copies input behind a stretch of kept
 * history, plans one KernelTap per output, runs the dot-product kernel over the plan, then shifts
 * buffer and position so that the next call continues seamlessly. Either the input or the output
 * count per call is fixed; with fixed output, input_frames_next() tells how many frames to supply.
 * Ratio changes take effect at once or glide across the next call.
 */
#include "audio_io/resample.hpp"

#include "sinc_dot.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>

namespace audio_io::resample {
namespace {

constexpr std::size_t L = SincResampler::kSincLen;
constexpr std::size_t O = SincResampler::kOversampling;
// A tap reads rows m to m + 3 with m at most O - 1, so the last row needed is O + 2.
constexpr std::size_t kRows = O + 3;
constexpr double kHalf = static_cast<double>(L / 2);
static_assert(L % 16 == 0, "the dot-product kernels take whole blocks of 16 taps");
// Past input kept in front of each call. A fixed-output call may start up to
// L/2 + 3 frames before its chunk, and its kernel reaches L/2 - 1 further back.
constexpr std::size_t kHistory = L + 8;
// Frame counts are derived from sums of steps that should land on integers
// (480 outputs at 44.1 kHz need exactly 441 inputs); rounding noise must not
// push such a count up by one.
constexpr double kCountSlack = 1e-7;

// With the slack, 441.00000000003 gives 441 while 441.2 still gives 442.
double ceil_count(double x) { return std::ceil(x - kCountSlack); }

// The squared window's transition from half amplitude down to about -120 dB
// spans some 13.4 / L of the Nyquist band, so this cutoff keeps what lies above
// the Nyquist frequency out of the passband without giving away bandwidth.
double automatic_cutoff(double ratio) {
    const double cutoff = 1.0 - 13.44 / static_cast<double>(L);
    // When the rate goes down, the output's Nyquist frequency is the lower one, so the cutoff
    // shrinks with it: a ratio of 0.5 halves it.
    return ratio < 1.0 ? cutoff * ratio : cutoff;
}

double blackman_harris_squared(double x) {
    constexpr double pi = std::numbers::pi;
    const double w = 0.35875 - 0.48829 * std::cos(2 * pi * x) + 0.14128 * std::cos(4 * pi * x) -
                     0.01168 * std::cos(6 * pi * x);
    return w * w;
}

// The continuous kernel at t input frames from the output position.
double kernel(double t, double cutoff) {
    if (std::abs(t) > kHalf) return 0.0;
    const double window = blackman_harris_squared((t + kHalf) / static_cast<double>(L));
    const double x = std::numbers::pi * cutoff * t;
    // The limit at zero is written out because the division would give 0/0.
    const double sinc = x == 0.0 ? 1.0 : std::sin(x) / x;
    return cutoff * sinc * window;
}

}  // namespace

std::expected<SincResampler, ResampleError> SincResampler::create(std::size_t chunk, FixedSide fixed,
                                                                  double ratio, double max_relative_ratio) {
    if (chunk == 0) return std::unexpected(ResampleError("chunk size is zero"));
    // Subnormal ratios are refused too, because their reciprocal, the step between outputs, can
    // overflow to infinity.
    if (!std::isfinite(ratio) || !(ratio > 0.0) || !std::isnormal(ratio)) {
        return std::unexpected(ResampleError(fmt::format("invalid resample ratio {}", ratio)));
    }
    if (!std::isfinite(max_relative_ratio) || !(max_relative_ratio >= 1.0)) {
        return std::unexpected(
            ResampleError(fmt::format("invalid maximum relative ratio {}", max_relative_ratio)));
    }

    SincResampler r;
    r.fixed_ = fixed;
    r.chunk_ = chunk;
    r.nominal_ratio_ = ratio;
    r.max_relative_ = max_relative_ratio;
    r.ratio_ = ratio;
    r.target_ratio_ = ratio;
    // The cutoff and the table follow the nominal ratio; later ratio changes do not rebuild them.
    r.cutoff_ = automatic_cutoff(ratio);
    r.run_ = dot::fastest();

    const double n = static_cast<double>(chunk);
    if (fixed == FixedSide::Output) {
        r.output_max_ = chunk;
        // No step is longer than max_relative_ratio / ratio, so the first term bounds the advance
        // of a whole chunk. The 2 matches the margin in input_frames_next(), and L/2 is spare
        // room.
        r.input_max_ = static_cast<std::size_t>(ceil_count(n * max_relative_ratio / ratio)) + 2 + L / 2;
    } else {
        r.input_max_ = chunk;
        // The extra 10 leaves room above the nominal count: a chunk of 100 at ratio 2 with a
        // maximum relative ratio of 1.5 gives 310.
        r.output_max_ = std::max<std::size_t>(
            1, static_cast<std::size_t>(std::floor(n * ratio * max_relative_ratio + 10.0)));
    }

    r.table_.resize(kRows * L);
    for (std::size_t row = 0; row < kRows; ++row) {
        // Row 0 holds phase -1/O and row 1 phase 0, so the interpolation has a neighbour on each
        // side even at the ends of the range.
        const double phase = (static_cast<double>(row) - 1.0) / static_cast<double>(O);
        for (std::size_t k = 0; k < L; ++k) {
            // Tap L/2 - 1 lies on the input frame at or just before the output position, so t is 0
            // there at phase 0.
            const double t = static_cast<double>(k) - (kHalf - 1.0) - phase;
            r.table_[row * L + k] = static_cast<float>(kernel(t, r.cutoff_));
        }
    }
    // Unity gain at DC, measured on the zero-phase row.
    double dc = 0.0;
    for (std::size_t k = 0; k < L; ++k) dc += static_cast<double>(r.table_[L + k]);
    // One divisor serves all rows, which keeps their relative levels and so the interpolation
    // between them intact.
    for (float& v : r.table_) v = static_cast<float>(static_cast<double>(v) / dc);

    // History comes first and new input after it; process() indexes from the first new frame, so
    // negative indices reach into the past.
    r.buffer_.assign(kHistory + r.input_max_, 0.0f);
    r.plan_.resize(r.output_max_);
    r.reset();
    return r;
}

void SincResampler::reset() {
    std::fill(buffer_.begin(), buffer_.end(), 0.0f);
    // Starting L/2 frames before the first input lets the kernel's future half fill up, which is
    // the delay that delay_output_frames() reports.
    position_ = -kHalf;
    // A glide still pending is dropped, and the next call starts directly at the target ratio.
    ratio_ = target_ratio_;
}

bool SincResampler::ratio_allowed(double ratio) const {
    if (!std::isfinite(ratio) || !(ratio > 0.0)) return false;
    const double relative = ratio / nominal_ratio_;
    // A hair of slack so that nominal * max_relative itself is accepted.
    constexpr double slack = 1e-12;
    // The range is symmetric as a factor: a maximum of 1.1 admits relative ratios from about 0.909
    // to 1.1.
    return relative <= max_relative_ * (1.0 + slack) && relative * max_relative_ >= 1.0 - slack;
}

std::expected<void, ResampleError> SincResampler::set_ratio(double ratio, bool ramp) {
    if (!ratio_allowed(ratio)) {
        return std::unexpected(
            ResampleError(fmt::format("resample ratio {} is outside the allowed range {} to {}", ratio,
                                      nominal_ratio_ / max_relative_, nominal_ratio_ * max_relative_)));
    }
    target_ratio_ = ratio;
    // With a ramp, ratio_ keeps its old value so that the next process() call can glide from it to
    // the target.
    if (!ramp) ratio_ = ratio;
    return {};
}

std::expected<void, ResampleError> SincResampler::set_ratio_relative(double relative, bool ramp) {
    return set_ratio(nominal_ratio_ * relative, ramp);
}

double SincResampler::delay_output_frames() const { return kHalf * ratio_; }

// Fixed output: the position after `outputs` steps of a call whose step glides
// from 1/ratio to 1/target (step j is s0 + (s1 - s0) (j + 1) / chunk).
double SincResampler::position_after(std::size_t outputs) const {
    const double s0 = 1.0 / ratio_;
    const double s1 = 1.0 / target_ratio_;
    const double k = static_cast<double>(outputs);
    const double n = static_cast<double>(chunk_);
    // Closed form of the summed steps, which avoids accumulating rounding error. For s0 = 1, s1 =
    // 2 and n = 4 the steps are 1.25, 1.5, 1.75 and 2; k = 4 gives 4 + 20/8 = 6.5, their sum.
    return position_ + k * s0 + (s1 - s0) * k * (k + 1.0) / (2.0 * n);
}

std::size_t SincResampler::input_frames_next() const {
    if (fixed_ == FixedSide::Input) return chunk_;
    // Leaves the next call starting 2 to 3 frames further back than -L/2. With chunk 480 and ratio
    // 480/441, the first call after a reset needs 441 + 2 = 443 frames and the next one 441.
    const double need = ceil_count(position_after(chunk_) + kHalf) + 2.0;
    return need > 0.0 ? static_cast<std::size_t>(need) : 0;
}

KernelTap SincResampler::tap_at(double position) const {
    // Positions are often negative at the start of a call, so this must round down, not towards
    // zero: -2.75 gives whole -3 and fraction 0.25.
    const double whole = std::floor(position);
    const double scaled = (position - whole) * static_cast<double>(O);
    auto m = static_cast<std::size_t>(scaled);
    // For a tiny negative position the fraction can round to exactly 1. Clamping then gives u = 1,
    // which puts the full weight on row m + 2, the correct phase.
    if (m >= O) m = O - 1;
    const double u = scaled - static_cast<double>(m);
    // Cubic Lagrange weights over the phases m - 1, m, m + 1, m + 2.
    const double um = u - 1.0;
    const double up = u + 1.0;
    const double u2 = u - 2.0;
    // The weights sum to 1: u = 0 selects phase m alone, and u = 0.5 gives -0.0625, 0.5625,
    // 0.5625, -0.0625.
    return KernelTap{static_cast<std::ptrdiff_t>(whole) - static_cast<std::ptrdiff_t>(L / 2 - 1),
                     m,
                     {static_cast<float>(-u * um * u2 * (1.0 / 6.0)), static_cast<float>(up * um * u2 * 0.5),
                      static_cast<float>(-up * u * u2 * 0.5), static_cast<float>(up * u * um * (1.0 / 6.0))}};
}

std::expected<Processed, ResampleError> SincResampler::process(std::span<const float> input,
                                                               std::span<float> output) {
    float* const x = buffer_.data() + kHistory;
    if (fixed_ == FixedSide::Output) {
        const std::size_t need = input_frames_next();
        // All checks come before any state changes, so a rejected call can be repeated with
        // corrected buffers.
        if (need > input_max_) {
            return std::unexpected(ResampleError(
                fmt::format("{} input frames needed, more than the largest {}", need, input_max_)));
        }
        if (input.size() < need) {
            return std::unexpected(
                ResampleError(fmt::format("expected {} input frames, got {}", need, input.size())));
        }
        if (output.size() < chunk_) {
            return std::unexpected(ResampleError(
                fmt::format("output buffer of {} frames is smaller than {}", output.size(), chunk_)));
        }
        std::copy_n(input.data(), need, x);
        for (std::size_t k = 0; k < chunk_; ++k) plan_[k] = tap_at(position_after(k));
        run_(x, table_.data(), L, plan_.data(), chunk_, output.data());
        // Rebases the position to the first frame of the next input; the buffer shift below must
        // use the same count.
        position_ = position_after(chunk_) - static_cast<double>(need);
        // The regions overlap whenever fewer than kHistory frames were consumed, hence memmove.
        std::memmove(buffer_.data(), buffer_.data() + need, kHistory * sizeof(float));
        ratio_ = target_ratio_;
        return Processed{need, chunk_};
    }

    if (input.size() < chunk_) {
        return std::unexpected(
            ResampleError(fmt::format("expected {} input frames, got {}", chunk_, input.size())));
    }
    // The worst case is demanded even though a call may produce fewer frames; the returned count
    // tells how many are valid.
    if (output.size() < output_max_) {
        return std::unexpected(ResampleError(
            fmt::format("output buffer of {} frames is smaller than {}", output.size(), output_max_)));
    }
    std::copy_n(input.data(), chunk_, x);
    const double s0 = 1.0 / ratio_;
    const double s1 = 1.0 / target_ratio_;
    const double start = position_;
    const double span = static_cast<double>(chunk_);
    // The kernel of an output at p reaches floor(p) + L/2.
    const double end = span - kHalf;
    double p = position_;
    std::size_t produced = 0;
    // The second condition keeps writes within plan_ and output.
    while (p < end && produced < output_max_) {
        plan_[produced++] = tap_at(p);
        // The output count is not known in advance here, so the glide follows the distance
        // travelled through the input instead of the output index.
        const double progress = std::min(1.0, (p - start) / span);
        p += s0 + (s1 - s0) * progress;
    }
    run_(x, table_.data(), L, plan_.data(), produced, output.data());
    position_ = p - span;
    std::memmove(buffer_.data(), buffer_.data() + chunk_, kHistory * sizeof(float));
    ratio_ = target_ratio_;
    return Processed{chunk_, produced};
}

std::expected<SincResampler, AudioIoError> mono_sinc(std::size_t chunk, FixedSide fixed, double ratio,
                                                     double max_relative_ratio) {
    auto r = SincResampler::create(chunk, fixed, ratio, max_relative_ratio);
    if (!r) return std::unexpected(AudioIoError::resampler(r.error().message()));
    // The error type differs from create()'s, so the converter is moved into a new result.
    return std::move(*r);
}

}  // namespace audio_io::resample
