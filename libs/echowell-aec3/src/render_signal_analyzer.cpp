/*
 * Detects render signals whose power sits in a few narrow frequency bins. Each update first
 * counts, at the given delay, how long single bins have stood out from their neighbours, then
 * looks in the newest block for one dominant peak and remembers its bin for a limited time.
 * poor_signal_excitation reads only the counters.
 */
#include "echowell_aec3/render_signal_analyzer.hpp"

#include <algorithm>
#include <cmath>

namespace echowell_aec3::render_signal_analyzer {
namespace {
// The larger of two values, ignoring a NaN.
float max_ignoring_nan(float a, float b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return std::max(a, b);
}
}  // namespace

RenderSignalAnalyzer::RenderSignalAnalyzer(const config::EchoCanceller3Config& config)
    : freeze_blocks_(config.filter_refined.blocks) {}

bool RenderSignalAnalyzer::poor_signal_excitation() const {
    // Eleven narrow updates in a row for the same bin are needed, as one update without the peak,
    // or without a delay, sets the count back to zero.
    return std::any_of(counters_.begin(), counters_.end(), [](std::uint64_t c) { return c > 10; });
}

void RenderSignalAnalyzer::update(const render_buffer::RenderBuffer& render,
                                  std::optional<std::size_t> delay_blocks) {
    if (!delay_blocks) {
        counters_.fill(0);
    } else {
        const auto& spectra = render.spectrum(static_cast<long>(*delay_blocks));
        std::array<bool, 63> narrow{};
        for (const PowerSpectrum& x2 : spectra) {
            for (std::size_t k = 1; k < 64; ++k) {
                if (x2[k] > 3.0f * max_ignoring_nan(x2[k - 1], x2[k + 1])) narrow[k - 1] = true;
            }
        }
        for (std::size_t k = 0; k < 63; ++k) counters_[k] = narrow[k] ? counters_[k] + 1 : 0;
    }

    // Ageing comes before the search, so a peak found below starts again at age 0 and survives
    // freeze_blocks_ further updates without a detection.
    if (narrow_peak_band_ && ++narrow_peak_age_ > freeze_blocks_) narrow_peak_band_.reset();

    const auto& block = render.block(0);
    const auto& spectra = render.spectrum(0);
    float max_level = 0.0f;
    for (std::size_t ch = 0; ch < spectra.size(); ++ch) {
        const PowerSpectrum& x2 = spectra[ch];
        std::size_t peak = 0;
        for (std::size_t k = 1; k < kFftLengthBy2Plus1; ++k) {
            if (x2[k] >= x2[peak]) peak = k;
        }
        float non_peak = 0.0f;
        // Bins within four of the peak are left out as its own skirt. For peak 20 the comparison
        // covers bins 6 to 15 and 25 to 34.
        for (std::size_t k = peak >= 14 ? peak - 14 : 0; k + 5 <= peak; ++k)
            non_peak = max_ignoring_nan(non_peak, x2[k]);
        for (std::size_t k = peak + 5; k <= std::min<std::size_t>(peak + 14, 64); ++k) {
            non_peak = max_ignoring_nan(non_peak, x2[k]);
        }
        float max_abs = 0.0f;
        for (float v : block.view(0, ch)) max_abs = std::max(max_abs, std::fabs(v));
        // Comparing with max_level lets the channel with the strongest peak win, whatever the
        // channel order.
        if (peak > 0 && max_abs > 100.0f && x2[peak] > 100.0f * non_peak && x2[peak] > max_level) {
            max_level = x2[peak];
            narrow_peak_band_ = peak;
            narrow_peak_age_ = 0;
        }
    }
}

}  // namespace echowell_aec3::render_signal_analyzer
