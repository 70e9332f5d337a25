/*
 * Tracks a noise floor for each frequency bin and flags the bins whose recent power stays close to
 * it. update_noise_estimator maintains noise_, and update_stationarity_flags compares that floor
 * with a 13-entry window of the spectrum ring. Bins that fail have their hangover counter raised,
 * and is_block_stationary condenses the per-band answers into one for the whole block.
 */
#include "echowell_aec3/stationarity_estimator.hpp"

#include <algorithm>

namespace echowell_aec3::stationarity_estimator {
namespace {
constexpr std::size_t kWindowLength = 13;
constexpr int kHangoverBlocks = 12;
constexpr float kStationaryThreshold = 10.0f;
}  // namespace

void StationarityEstimator::update_noise_estimator(std::span<const PowerSpectrum> spectra) {
    PowerSpectrum p{};
    const float scale = 1.0f / static_cast<float>(spectra.size());
    for (const auto& s : spectra) {
        for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k)
            p[k] += s[k] * (spectra.size() > 1 ? scale : 1.0f);
    }
    ++noise_blocks_;
    const std::uint64_t count = noise_blocks_;
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
        float& n = noise_[k];
        // The first 20 calls each add a twentieth of the spectrum, which sums to their mean on top
        // of the starting value.
        if (count <= 20) {
            n += 0.05f * p[k];
            continue;
        }
        // The rate falls linearly from 0.04 at block 20 to 0.004 at block 520, where the constant
        // takes over without a jump; at block 270 it is 0.022.
        const float alpha = count > 520 ? 0.004f : 0.04f - 0.000072f * static_cast<float>(count - 20);
        if (n < p[k]) {
            // Scaling by n / p[k] limits a rise to less than alpha * n, however loud the input.
            // With n = 100, p = 400 and alpha = 0.004 the step is 0.3.
            float a = alpha * n / p[k];
            if (count > 500 && 10.0f * n < p[k]) a *= 0.1f;
            n += a * (p[k] - n);
        } else {
            n = std::max(n + alpha * (p[k] - n), 10.0f);
        }
    }
}

void StationarityEstimator::update_stationarity_flags(const render_buffer::SpectrumBuffer& ring,
                                                      const PowerSpectrum& average_reverb,
                                                      std::size_t current_index, std::size_t look_ahead) {
    look_ahead = std::min<std::size_t>(look_ahead, kWindowLength - 1);
    std::size_t start = current_index;
    if (look_ahead < kWindowLength - 1) {
        // Look further into the past (forward in this ring) by what the
        // future cannot supply; the window then walks towards newer entries.
        start = ring.pos.offset(current_index, static_cast<long>(kWindowLength - 1 - look_ahead));
    }
    std::array<bool, kFftLengthBy2Plus1> flags{};
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
        float acc = 0.0f;
        std::size_t idx = start;
        for (std::size_t j = 0; j < kWindowLength; ++j) {
            const auto& spectra = ring.buffer[idx];
            float sum = 0.0f;
            for (const auto& s : spectra) sum += s[k];
            acc += sum / static_cast<float>(spectra.size());
            idx = ring.pos.previous(idx);
        }
        acc += average_reverb[k];
        // Compares the window sum plus one reverb term with 130 times the floor, so a floor of 10
        // gives a limit of 1300.
        flags[k] = acc < kStationaryThreshold * static_cast<float>(kWindowLength) * noise_[k];
    }

    // Counters run down only when every bin passes; otherwise failing bins restart at 12 and the
    // others keep their count.
    if (std::all_of(flags.begin(), flags.end(), [](bool f) { return f; })) {
        for (int& h : hangovers_) h = std::max(h - 1, 0);
    } else {
        for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
            if (!flags[k]) hangovers_[k] = kHangoverBlocks;
        }
    }

    // A bin needs both neighbours to pass as well, so the end bins, which lack one, copy the bin
    // next to them afterwards.
    for (std::size_t k = 1; k < 64; ++k) stationarity_[k] = flags[k - 1] && flags[k] && flags[k + 1];
    stationarity_[0] = stationarity_[1];
    stationarity_[64] = stationarity_[63];
}

bool StationarityEstimator::is_block_stationary() const {
    std::size_t count = 0;
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) count += is_band_stationary(k) ? 1 : 0;
    // With 65 bins this takes at least 49 stationary ones, as 48 / 65 is about 0.74.
    return static_cast<float>(count) / static_cast<float>(kFftLengthBy2Plus1) > 0.75f;
}

}  // namespace echowell_aec3::stationarity_estimator
