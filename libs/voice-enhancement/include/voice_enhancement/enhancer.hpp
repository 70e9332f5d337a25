// Shapes the cleaned voice: a switchable high-pass filter, a three-band
// equaliser (low shelf, mid peak, high shelf), a soft-knee compressor and an
// output gain, at 48 kHz mono in double precision. Every change glides over
// 1440 samples (30 ms) so that nothing clicks. Built off the processing
// thread; process() allocates nothing and takes no lock.
#pragma once
#include <array>
#include <cstddef>
#include <span>

#include "voice_enhancement/biquad.hpp"
#include "voice_enhancement/compressor.hpp"
#include "voice_enhancement/ramp.hpp"
#include "voice_enhancement/settings.hpp"

namespace voice_enhancement::enhancer {

// One equaliser band. Its frequency and Q glide in the log domain; a band at
// 0 dB whose state has decayed is bypassed and costs nothing.
class Band {
public:
    Band(BandKind kind, double freq_hz, double gain_db, double q);

    void glide_to(double freq_hz, double gain_db, double q);
    void reset(BandKind kind);

    // Moves the glides on by the four samples between coefficient updates.
    void advance(BandKind kind);

    bool bypassed() const { return bypass_; }
    // Whether a coefficient update would leave the band exactly as it is.
    bool settled() const;

    // The band's filter copied out for a run of samples between two
    // coefficient updates, so that it can stay in registers; put_back()
    // stores its state again.
    struct Section {
        Biquad coefficients;
        BiquadState state;
        bool bypass;
        double run(double x) { return bypass ? x : state.run(coefficients, x); }
    };
    Section section() const { return {coefficients_, state_, bypass_}; }
    void put_back(const Section& s) { state_ = s.state; }

private:
    static constexpr int kUpdateSteps = 4;

    void recompute(BandKind kind);

    Biquad coefficients_;
    BiquadState state_;
    Ramp log_freq_;
    Ramp gain_db_;
    Ramp log_q_;
    bool bypass_;
};

class VoiceEnhancer {
public:
    // Starts at the (validated) settings with no glide.
    explicit VoiceEnhancer(const settings::VoiceSettings& s);

    // Glides to new settings.
    void set_settings(const settings::VoiceSettings& s);

    // Clears all filter and detector state and ends every glide at its target.
    void reset();

    // Processes in place; returns the largest compressor gain reduction in the
    // slice in dB (0 for an empty slice or with the compressor off).
    float process(std::span<float> samples);

    const settings::VoiceSettings& settings() const { return settings_; }

private:
    static constexpr int kUpdateInterval = 4;
    static constexpr std::size_t kBlock = compressor::CompressorStage::kBlock;

    struct Validated {};
    VoiceEnhancer(const settings::VoiceSettings& s, Validated);

    void update_coefficients();
    // High-pass and equaliser over `in`, in double precision into `out`.
    void filter(std::span<const float> in, std::span<double> out);
    // The same between two coefficient updates (or over updates that would
    // change nothing).
    void filter_run(std::span<const float> in, std::span<double> out);
    // Whether the coefficient updates would change nothing at all.
    bool settled() const;

    // High-pass filter.
    Biquad hp_coefficients_;
    BiquadState hp_state_;
    Ramp hp_log_freq_;
    Ramp hp_mix_;

    compressor::CompressorStage compressor_;
    Ramp output_gain_;  // linear
    int until_update_ = kUpdateInterval;

    Band low_;
    Band mid_;
    Band high_;
    settings::VoiceSettings settings_;
    std::array<double, kBlock> block_{};  // the filtered samples on their way through the compressor
};

}  // namespace voice_enhancement::enhancer
