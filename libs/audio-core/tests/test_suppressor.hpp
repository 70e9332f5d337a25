// A noise suppressor for tests: its output is its input delayed by a known
// amount and scaled, it fails on request, and like a recurrent network it is
// poisoned for good by one non-finite input sample.
#pragma once
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "audio_core/suppressor.hpp"

namespace audio_core::testing {

// Shared between a test and the suppressor it gave away: the pipeline owns the suppressor, but the
// test can still read the counters and set `fail` while hops run.
struct SuppressorProbe {
    std::size_t calls = 0;
    // Stays -1 until the first limit is set.
    float last_attenuation_db = -1.0f;
    std::size_t attenuation_calls = 0;
    bool fail = false;  // every call fails while set
    bool poisoned = false;
};

class TestSuppressor final : public suppressor::NoiseSuppressor {
public:
    struct Options {
        std::string name = "test";
        std::uint32_t rate = 48000;
        std::size_t hop = 480;
        std::size_t delay = 96;
        std::size_t warmup = 3;
        float gain = 0.5f;
    };

    // The ring reads its size from `o_`, not from the moved-from `o`, so `o_` must stay declared
    // before it. It starts as zeros, which come out as the first `delay` samples.
    TestSuppressor(Options o, std::shared_ptr<SuppressorProbe> probe)
        : o_(std::move(o)), probe_(std::move(probe)), ring_(o_.delay, 0.0f) {}

    std::string_view name() const override { return o_.name; }
    std::uint32_t sample_rate() const override { return o_.rate; }
    std::size_t hop_size() const override { return o_.hop; }
    std::size_t delay_samples() const override { return o_.delay; }
    std::size_t warmup_frames() const override { return o_.warmup; }
    void set_attenuation_limit_db(float db) override {
        probe_->last_attenuation_db = db;
        ++probe_->attenuation_calls;
    }

    std::expected<void, suppressor::SuppressorError> process(std::span<const float> in,
                                                             std::span<float> out) override {
        // Counted before the failure check, so failing calls are included. A failing call returns
        // without touching `out` or the ring.
        ++probe_->calls;
        if (probe_->fail) {
            return std::unexpected(suppressor::SuppressorError::wrap(
                "model step failed", suppressor::SuppressorError("tensor shape").caused_by("bad rank")));
        }
        for (std::size_t i = 0; i < in.size(); ++i) {
            if (!std::isfinite(in[i])) probe_->poisoned = true;
            float delayed = in[i];
            // Reading a slot before overwriting it delays by exactly the ring's size: with two
            // slots, inputs a, b, c give 0, 0, a. A zero delay has an empty ring and must skip
            // this, since the modulo would divide by zero.
            if (!ring_.empty()) {
                delayed = ring_[pos_];
                ring_[pos_] = in[i];
                pos_ = (pos_ + 1) % ring_.size();
            }
            // Nothing resets `poisoned`, so from the bad sample on, this and later hops are NaN.
            out[i] = probe_->poisoned ? std::nanf("") : o_.gain * delayed;
        }
        return {};
    }

private:
    Options o_;
    std::shared_ptr<SuppressorProbe> probe_;
    std::vector<float> ring_;
    std::size_t pos_ = 0;
};

inline std::unique_ptr<suppressor::NoiseSuppressor> make_test_suppressor(
    std::shared_ptr<SuppressorProbe> probe, TestSuppressor::Options options = {}) {
    return std::make_unique<TestSuppressor>(std::move(options), std::move(probe));
}

}  // namespace audio_core::testing
