/*
 * Refines an average ERLE according to which part of the filter currently produces the echo. The
 * filter is split into sections, and for each bin update finds how many leading sections are
 * needed for most of the modelled echo. Converged channels then learn, per section and subband,
 * how the ERLE seen there differs from the overall one. That correction factor multiplies the
 * average ERLE passed in, whether or not the channel has converged.
 */
#include "echowell_aec3/signal_dependent_erle_estimator.hpp"

#include <algorithm>

#include "echowell_aec3/erle_constants.hpp"

namespace echowell_aec3::signal_dependent_erle_estimator {
namespace {
constexpr std::array<std::size_t, kSubbands + 1> kBandBoundaries{1, 8, 16, 24, 32, 48, 65};
constexpr int kUpdatesBeforeCorrection = 50;

// Sizes start at 2 blocks and double while the rest would still fit; the
// remaining sections share what is left, the last taking the remainder.
std::vector<std::size_t> section_sizes(std::size_t filter_blocks, std::size_t sections) {
    std::vector<std::size_t> sizes(sections, 0);
    std::size_t remaining_blocks = filter_blocks;
    std::size_t remaining_sections = sections;
    std::size_t size = 2;
    std::size_t idx = 0;
    while (remaining_sections > 1 && remaining_blocks > size * remaining_sections) {
        sizes[idx++] = size;
        remaining_blocks -= size;
        --remaining_sections;
        size *= 2;
    }
    const std::size_t share = remaining_blocks / remaining_sections;
    for (; idx < sections; ++idx) sizes[idx] = share;
    sizes[sections - 1] += remaining_blocks - share * remaining_sections;
    return sizes;
}
}  // namespace

SignalDependentErleEstimator::SignalDependentErleEstimator(const config::EchoCanceller3Config& config,
                                                           std::size_t capture_channels)
    : sections_(config.erle_sections),
      min_erle_(config.erle_min),
      use_onset_detection_(config.erle_onset_detection),
      channels_(capture_channels),
      erle_(capture_channels),
      erle_onset_compensated_(capture_channels),
      section_echo_(config.erle_sections) {
    std::size_t band_with_32 = 0;
    for (std::size_t b = 0; b < kSubbands; ++b) {
        // Bin 0 lies below the first boundary but still needs a band for the lookup in update, so
        // it joins band 0.
        for (std::size_t k = b == 0 ? 0 : kBandBoundaries[b]; k < kBandBoundaries[b + 1]; ++k)
            band_of_bin_[k] = b;
        if (kBandBoundaries[b] <= 32 && 32 < kBandBoundaries[b + 1]) band_with_32 = b;
    }
    // Bin 32 falls in band 4, so bands 0 to 3 use the low-frequency limit and the last two the
    // high one.
    for (std::size_t b = 0; b < kSubbands; ++b)
        max_erle_[b] = b < band_with_32 ? config.erle_max_low : config.erle_max_high;

    const std::size_t headroom = config.delay_headroom_samples / kBlockSize;
    const std::size_t blocks =
        config.filter_refined.blocks > headroom ? config.filter_refined.blocks - headroom : 0;
    const auto sizes = section_sizes(blocks, sections_);
    // Boundaries are absolute filter partitions that begin after the headroom. A headroom of 2 and
    // sizes 2, 3, 3, 3 give 2, 4, 7, 10, 13.
    boundaries_.assign(sections_ + 1, headroom);
    for (std::size_t j = 0; j < sections_; ++j) boundaries_[j + 1] = boundaries_[j] + sizes[j];

    for (Channel& c : channels_) {
        c.estimates.assign(sections_, PerSubband{});
        c.correction_factors.assign(sections_, PerSubband{});
    }
    // The vectors must have their final sizes first, as reset only fills existing entries.
    reset();
}

void SignalDependentErleEstimator::reset() {
    for (std::size_t ch = 0; ch < channels_.size(); ++ch) {
        erle_[ch].fill(min_erle_);
        erle_onset_compensated_[ch].fill(min_erle_);
        Channel& c = channels_[ch];
        for (auto& e : c.estimates) e.fill(min_erle_);
        // A factor of 1 passes the average ERLE through, apart from clamping, until enough updates
        // have been gathered.
        for (auto& f : c.correction_factors) f.fill(1.0f);
        c.reference.fill(min_erle_);
        c.updates.fill(0);
        c.active_sections.fill(0);
    }
}

// Approximates the echo of each section as its summed render power, averaged over render channels,
// times its summed filter power. section_echo_ holds running totals over the sections and is
// overwritten for each capture channel, so the result is saved in the channel before returning.
void SignalDependentErleEstimator::compute_active_sections(const render_buffer::RenderBuffer& render,
                                                           const std::vector<PowerSpectrum>& h2,
                                                           Channel& channel) {
    for (std::size_t j = 0; j < sections_; ++j) {
        PowerSpectrum x2_section{};
        PowerSpectrum h2_section{};
        for (std::size_t p = boundaries_[j]; p < boundaries_[j + 1]; ++p) {
            const auto& spectra = render.spectrum(static_cast<long>(p));
            const float scale = 1.0f / static_cast<float>(spectra.size());
            for (const PowerSpectrum& x : spectra) {
                for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) x2_section[k] += x[k] * scale;
            }
            if (p < h2.size()) {
                for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) h2_section[k] += h2[p][k];
            }
        }
        for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
            section_echo_[j][k] = x2_section[k] * h2_section[k] + (j > 0 ? section_echo_[j - 1][k] : 0.0f);
        }
    }
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
        const float target = 0.9f * section_echo_[sections_ - 1][k];
        // Walks back to the first section whose running total reaches 90 percent. Totals of 50,
        // 85, 95 and 100 give a target of 90 and index 2. With no echo at all the target is 0 and
        // the index becomes 0.
        std::size_t j = sections_;
        while (j > 0 && section_echo_[j - 1][k] >= target) --j;
        channel.active_sections[k] = j;
    }
}

void SignalDependentErleEstimator::update(const render_buffer::RenderBuffer& render,
                                          const std::vector<std::vector<PowerSpectrum>>& h2,
                                          const PowerSpectrum& x2, std::span<const PowerSpectrum> y2,
                                          std::span<const PowerSpectrum> e2,
                                          const std::vector<PowerSpectrum>& average_erle,
                                          const std::vector<PowerSpectrum>& average_erle_onset,
                                          std::span<const bool> converged) {
    for (std::size_t ch = 0; ch < channels_.size(); ++ch) {
        Channel& c = channels_[ch];
        compute_active_sections(render, h2[ch], c);

        if (converged[ch]) {
            for (std::size_t b = 0; b < kSubbands; ++b) {
                float x2_sum = 0.0f, e2_sum = 0.0f, y2_sum = 0.0f;
                std::size_t i = sections_;
                for (std::size_t k = kBandBoundaries[b]; k < kBandBoundaries[b + 1]; ++k) {
                    x2_sum += x2[k];
                    e2_sum += e2[ch][k];
                    y2_sum += y2[ch][k];
                    // The band is credited to the lowest section index among its bins.
                    i = std::min(i, c.active_sections[k]);
                }
                // Bands with weak render power or no error energy teach nothing and would give an
                // unreliable or undefined ratio. The negated test also rejects NaN.
                if (!(x2_sum > erle_constants::kX2BandEnergyThreshold && e2_sum > 0.0f)) continue;
                // Keeps the index valid even if no bin reached its target, which leaves it at
                // sections_.
                i = std::min(i, sections_ - 1);
                const float fresh = y2_sum / e2_sum;
                ++c.updates[b];
                auto follow = [&](float& value) {
                    // Falls are followed twice as fast as rises, so the estimate errs towards a
                    // low ERLE. From 4, a fresh 8 gives 4.2 and a fresh 2 gives 3.8, within the
                    // limits.
                    const float alpha = fresh > value ? 0.05f : 0.1f;
                    value = std::clamp(value + alpha * (fresh - value), min_erle_, max_erle_[b]);
                };
                follow(c.estimates[i][b]);
                // The reference follows every accepted sample, the section estimate only those of
                // its own section, so their ratio shows how that section deviates.
                follow(c.reference[b]);
                // Correction begins with the 51st accepted update of the band, when the estimates
                // have moved away from their initial minimum. A ratio of 0.5 then takes a factor
                // of 1 to 0.95.
                if (c.updates[b] > kUpdatesBeforeCorrection) {
                    float& factor = c.correction_factors[i][b];
                    factor += 0.1f * (c.estimates[i][b] / c.reference[b] - factor);
                }
            }
        }

        // The loop ends before the top bin, which keeps the minimum set by reset.
        for (std::size_t k = 0; k < kFftLengthBy2; ++k) {
            const std::size_t b = band_of_bin_[k];
            const std::size_t i = std::min(c.active_sections[k], sections_ - 1);
            const float factor = c.correction_factors[i][b];
            // Clamping again is needed because the factor can push the average outside the allowed
            // range.
            erle_[ch][k] = std::clamp(average_erle[ch][k] * factor, min_erle_, max_erle_[b]);
            if (use_onset_detection_) {
                erle_onset_compensated_[ch][k] =
                    std::clamp(average_erle_onset[ch][k] * factor, min_erle_, max_erle_[b]);
            }
        }
    }
}

}  // namespace echowell_aec3::signal_dependent_erle_estimator
