/*
 * Converts audio frames between two sample rates whose ratio is a small fraction, using a
 * windowed-sinc filter split into phases. create() designs the filter once, and process() then
 * runs it frame by frame, carrying history and phase over so that frames join without gaps.
 */
#include "audio_engine/room/resample.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

#include <fmt/format.h>

namespace audio_engine::room::resample {

std::expected<FrameConv, std::string> FrameConv::create(std::uint32_t from, std::uint32_t to,
                                                        std::size_t frame) {
    FrameConv conv;
    conv.frame_ = frame;
    if (from == to) return conv;
    if (from == 0 || to == 0) return std::unexpected(std::string("sample rates must not be zero"));
    // Reduces the ratio: 48000 to 16000 Hz gives up 1 and down 3, while 44100 to 48000 gives
    // 160/147 and is refused by the limit of 8.
    const std::uint32_t g = std::gcd(from, to);
    const std::size_t up = to / g, down = from / g;
    if (up > 8 || down > 8) {
        return std::unexpected(
            fmt::format("cannot convert {} Hz to {} Hz exactly (ratio {}/{})", from, to, up, down));
    }
    // The slower side sets the filter. For 48000 to 16000 Hz, m is 3, p is 72 taps and fc is 0.15,
    // or 7200 Hz, just below the 8000 Hz the output can carry.
    const std::size_t m = std::max(up, down);
    const std::size_t p = (24 * m + up - 1) / up;
    const std::size_t n = up * p;
    const double fc = 0.45 / static_cast<double>(m);
    const double centre = static_cast<double>(n - 1) / 2.0;
    const double span = static_cast<double>(n - 1);
    constexpr double pi = std::numbers::pi;
    conv.taps_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double x = static_cast<double>(i) - centre;
        // The centre tap uses the limit value, as the formula would divide zero by zero there.
        const double sinc = x == 0.0 ? 2.0 * fc : std::sin(2.0 * pi * fc * x) / (pi * x);
        const double k = static_cast<double>(i);
        const double window = 0.35875 - 0.48829 * std::cos(2.0 * pi * k / span) +
                              0.14128 * std::cos(4.0 * pi * k / span) -
                              0.01168 * std::cos(6.0 * pi * k / span);
        // Each output uses only one in `up` of the taps, so scaling by `up` keeps the level
        // unchanged.
        conv.taps_[i] = static_cast<float>(sinc * window * static_cast<double>(up));
    }
    // Room for one frame plus the p - 1 older samples that the first output reaches back to.
    conv.history_.assign(frame + p - 1, 0.0f);
    conv.up_ = up;
    conv.down_ = down;
    conv.phase_taps_ = p;
    return conv;
}

// phase_ counts in steps of 1/up input sample. Its remainder picks the taps and its quotient the
// newest input sample. The output must have room for all samples due.
void FrameConv::process(std::span<const float> input, std::span<float> output) {
    if (pass_through()) {
        std::copy_n(input.begin(), std::min(input.size(), output.size()), output.begin());
        return;
    }
    const std::size_t p = phase_taps_;
    const std::size_t n = std::min(frame_, input.size());
    std::copy_n(input.begin(), n, history_.begin() + static_cast<std::ptrdiff_t>(p - 1));
    const std::size_t end = n * up_;
    std::size_t i = 0;
    while (phase_ < end && i < output.size()) {
        const std::size_t phase = phase_ % up_;
        const std::size_t j = phase_ / up_ + p - 1;
        float sum = 0.0f;
        for (std::size_t k = 0; k < p; ++k) sum += taps_[phase + k * up_] * history_[j - k];
        output[i] = sum;
        phase_ += down_;
        ++i;
    }
    // Keeps the part step for the next frame: with up 2, down 3 and 4 inputs, outputs fall at 0, 3
    // and 6, and 9 - 8 leaves 1.
    phase_ -= end;
    std::copy_n(history_.begin() + static_cast<std::ptrdiff_t>(n), p - 1, history_.begin());
}

}  // namespace audio_engine::room::resample
