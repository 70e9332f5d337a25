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

#include "echowell_aec3/block_processor.hpp"

namespace echo_scenario {

// Per-block signals of one run; `output` is the suppressed output, which
// lags the capture by one block, and is stored aligned back to the capture.
struct Recording {
    std::vector<float> echo, nearend, capture, linear, output;
};

// Runs `seconds` of audio through a block processor, feeding each render
// block before its capture block, as the front end does.
template <class Render, class Near>
Recording run(echowell_aec3::block_processor::BlockProcessor& bp, Render&& render_source, Near&& near_source,
              EchoPath& path, double seconds) {
    const std::size_t blocks = static_cast<std::size_t>(seconds * kRate / kBlock);
    Recording r;
    for (auto* v : {&r.echo, &r.nearend, &r.capture, &r.linear, &r.output}) v->reserve(blocks * kBlock);
    echowell_aec3::block::Block render(1, 1), capture(1, 1), linear(1, 1);
    for (std::size_t b = 0; b < blocks; ++b) {
        for (std::size_t i = 0; i < kBlock; ++i) {
            const float x = render_source.next();
            const float e = path.push(x);
            const float s = near_source.next();
            render.view(0, 0)[i] = x;
            capture.view(0, 0)[i] = e + s;
            r.echo.push_back(e);
            r.nearend.push_back(s);
            r.capture.push_back(e + s);
        }
        bp.buffer_render(render);
        linear.assign(capture);
        bp.process_capture(false, false, &linear, capture);
        for (std::size_t i = 0; i < kBlock; ++i) r.linear.push_back(linear.view(0, 0)[i]);
        if (b > 0) {
            for (std::size_t i = 0; i < kBlock; ++i) r.output.push_back(capture.view(0, 0)[i]);
        }
    }
    r.output.resize(r.capture.size(), 0.0f);
    return r;
}

// 10 log10 of the energy ratio of two signals over samples [from, to).
inline double ratio_db(const std::vector<float>& num, const std::vector<float>& den, std::size_t from,
                       std::size_t to) {
    return 10.0 * std::log10((energy(num.data() + from, to - from) + 1.0) /
                             (energy(den.data() + from, to - from) + 1.0));
}

// Scale-invariant signal-to-distortion ratio of `estimate` against `reference`.
inline double si_sdr_db(const std::vector<float>& reference, const std::vector<float>& estimate,
                        std::size_t from, std::size_t to) {
    double dot = 0.0, ref = 0.0;
    for (std::size_t i = from; i < to; ++i) {
        dot += static_cast<double>(reference[i]) * estimate[i];
        ref += static_cast<double>(reference[i]) * reference[i];
    }
    const double alpha = dot / ref;
    double target = 0.0, noise = 0.0;
    for (std::size_t i = from; i < to; ++i) {
        const double t = alpha * reference[i];
        target += t * t;
        noise += (t - estimate[i]) * (t - estimate[i]);
    }
    return 10.0 * std::log10(target / noise);
}

inline constexpr std::size_t seconds_to_samples(double s) { return static_cast<std::size_t>(s * kRate); }

}  // namespace echo_scenario
