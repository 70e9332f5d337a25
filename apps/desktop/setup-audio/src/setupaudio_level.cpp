/*
 * Turns hops of samples into meter readings. LevelMeter::add gathers peak and energy over five
 * hops, while speech is judged hop by hop, so one loud hop marks the whole reading. The sums are
 * cleared with each reading, but the speech hang runs on.
 */
#include "setup_audio/setupaudio_level.hpp"

#include <algorithm>
#include <cmath>

namespace setupaudio {

namespace {

constexpr float kSpeechDb = -45.0f;
constexpr std::size_t kHangSamples = 14400;  // 300 ms at 48 kHz
constexpr unsigned kHopsPerReading = 5;

}  // namespace

double peak_db(float peak) {
    if (peak <= 1e-6f) return -120.0;
    return std::max(20.0 * std::log10(static_cast<double>(peak)), -120.0);
}

double rms_db(double sum, std::uint64_t count) {
    if (count == 0) return -120.0;
    const auto rms = static_cast<float>(std::sqrt(sum / static_cast<double>(count)));
    if (rms <= 1e-6f) return -120.0;
    return std::max(20.0 * std::log10(static_cast<double>(rms)), -120.0);
}

std::optional<LevelEvent> LevelMeter::add(std::span<const float> hop) {
    float energy = 0.0f;
    for (const float sample : hop) {
        peak_ = std::max(peak_, std::fabs(sample));
        sum_ += static_cast<double>(sample) * static_cast<double>(sample);
        energy += sample * sample;
    }
    count_ += hop.size();

    const std::size_t h = hop.size();
    const float mean = h == 0 ? 0.0f : energy / static_cast<float>(h);
    // The floor keeps log10 away from zero: pure silence comes out as -200 dB.
    const float level = 20.0f * std::log10(std::max(std::sqrt(mean), 1e-10f));
    bool speech = false;
    if (level > kSpeechDb) {
        hang_ = kHangSamples;
        speech = true;
    } else {
        // With 480-sample hops, 29 quiet hops after a loud one still count as speech; at the
        // thirtieth just 480 samples are left, which is not more than h.
        speech = hang_ > h;
        hang_ = hang_ > h ? hang_ - h : 0;
    }
    speech_ = speech_ || speech;

    if (hops_ < kHopsPerReading - 1) {
        ++hops_;
        return std::nullopt;
    }
    LevelEvent reading{.peak_db = peak_db(peak_), .rms_db = rms_db(sum_, count_), .speech = speech_};
    peak_ = 0.0f;
    sum_ = 0.0;
    count_ = 0;
    speech_ = false;
    hops_ = 0;
    return reading;
}

}  // namespace setupaudio
