// Synthetic rooms for the canceller's tests: a render signal, a room
// response, an echo path delay and an optional near-end talker, producing
// render and capture blocks in 16-bit scale at 16 kHz.
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <random>
#include <vector>

namespace echo_scenario {

inline constexpr std::size_t kBlock = 64;
inline constexpr int kRate = 16000;

// Exponentially decaying noise with the given RT60 (60 dB of power decay).
inline std::vector<float> room_response(std::uint32_t seed, float rt60_seconds, std::size_t taps,
                                        float peak = 0.5f) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<float> h(taps);
    const float decay_per_tap = std::log(1000.0f) / (rt60_seconds * static_cast<float>(kRate));
    float energy = 0.0f;
    for (std::size_t n = 0; n < taps; ++n) {
        h[n] = noise(rng) * std::exp(-decay_per_tap * static_cast<float>(n));
        energy += h[n] * h[n];
    }
    const float scale = peak / std::sqrt(energy);
    for (float& v : h) v *= scale;
    return h;
}

// A signal source that yields white or speech-shaped noise, or silence.
class Source {
public:
    enum class Kind { White, SpeechShaped, Silence };
    Source(Kind kind, std::uint32_t seed, float rms) : kind_(kind), rng_(seed), rms_(rms) {}

    float next() {
        if (kind_ == Kind::Silence) return 0.0f;
        const float w = noise_(rng_);
        if (kind_ == Kind::White) return rms_ * w;
        // Speech-like: a low-pass tilt and a syllable-rate envelope (4 Hz),
        // with pauses, so that the level varies as in talk.
        lp1_ += 0.3f * (w - lp1_);
        lp2_ += 0.3f * (lp1_ - lp2_);
        const float t = static_cast<float>(n_++) / static_cast<float>(kRate);
        const float syllable = 0.5f + 0.5f * std::sin(2.0f * 3.14159265f * 4.0f * t + phase_);
        const float phrase = std::sin(2.0f * 3.14159265f * 0.31f * t) > -0.3f ? 1.0f : 0.05f;
        return rms_ * 3.0f * lp2_ * syllable * phrase;
    }

private:
    Kind kind_;
    std::mt19937 rng_;
    std::normal_distribution<float> noise_{0.0f, 1.0f};
    float rms_;
    float lp1_ = 0.0f, lp2_ = 0.0f;
    float phase_ = 0.7f;
    std::uint64_t n_ = 0;
};

// Render through a room response delayed by a number of samples.
class EchoPath {
public:
    EchoPath(std::vector<float> response, std::size_t delay_samples)
        : h_(std::move(response)), history_(h_.size() + delay_samples, 0.0f), delay_(delay_samples) {}

    float push(float render) {
        history_[pos_] = render;
        float y = 0.0f;
        const std::size_t n = history_.size();
        std::size_t idx = (pos_ + n - delay_) % n;
        for (float tap : h_) {
            y += tap * history_[idx];
            idx = idx == 0 ? n - 1 : idx - 1;
        }
        pos_ = (pos_ + 1) % n;
        return y;
    }
    void set_response(std::vector<float> response) { h_ = std::move(response); }

private:
    std::vector<float> h_;
    std::vector<float> history_;
    std::size_t delay_;
    std::size_t pos_ = 0;
};

inline double energy(const float* x, std::size_t n) {
    double e = 0.0;
    for (std::size_t i = 0; i < n; ++i) e += static_cast<double>(x[i]) * x[i];
    return e;
}

}  // namespace echo_scenario
