// Running small built models in both modes.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "builder.hpp"
#include "support.hpp"

namespace onnx_stream::testing {

// Deterministic values in [-1, 1).
inline std::vector<float> values(std::size_t n, unsigned seed) {
    // The same count and seed give the same values on every platform, which the standard
    // distributions do not promise.
    std::vector<float> v(n);
    std::uint32_t s = seed * 2654435761u + 1;
    for (auto& x : v) {
        s = s * 1664525u + 1013904223u;
        // The upper 24 bits fit a float exactly. Dividing by 2^23 gives [0, 2), so 8388608 becomes
        // 1 and ends up as 0.
        x = float(s >> 8) / float(1 << 23) - 1.f;
    }
    return v;
}

inline Model load_ok(const Builder& b, const GraphSpec& spec) {
    auto m = Model::load(b.bytes(), spec);
    EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().message());
    // A function that returns a value cannot use ASSERT, so the exception ends the test once the
    // message is recorded.
    if (!m) throw std::runtime_error("model did not load");
    return std::move(*m);
}

inline std::vector<std::vector<float>> run_whole(const Model& m, const std::vector<std::vector<float>>& in,
                                                 std::size_t frames) {
    std::vector<std::span<const float>> spans(in.begin(), in.end());
    auto out = m.run_sequence(spans, frames);
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message());
    // A failed run is already recorded as a test failure; the empty result only lets the caller go
    // on.
    return out ? *out : std::vector<std::vector<float>>{};
}

// Streams the inputs frame by frame and returns the largest difference to
// the whole-sequence outputs.
inline double stream_vs_whole(const Model& m, const std::vector<std::vector<float>>& in, std::size_t frames) {
    const auto whole = run_whole(m, in, frames);
    // One stream takes all frames in order, since its history and hidden states carry over from
    // one run to the next.
    auto s = m.stream();
    EXPECT_TRUE(s.has_value());
    double worst = 0;
    for (std::size_t t = 0; t < frames; ++t) {
        for (std::size_t k = 0; k < in.size(); ++k) {
            const auto shape = with_frames(m.inputs()[k], static_cast<std::int64_t>(frames));
            // Cuts frame t out of the whole input along its time axis, which need not be the first
            // axis.
            const auto f = frame_of(in[k], shape, time_axis(m.inputs()[k]), static_cast<std::int64_t>(t));
            auto dst = s->input(k);
            EXPECT_EQ(dst.size(), f.size());
            std::copy(f.begin(), f.end(), dst.begin());
        }
        EXPECT_TRUE(s->run().has_value());
        for (std::size_t k = 0; k < whole.size(); ++k) {
            const auto& spec = m.outputs()[k];
            const auto want = frame_of(whole[k], with_frames(spec, static_cast<std::int64_t>(frames)),
                                       time_axis(spec), static_cast<std::int64_t>(t));
            const auto got = s->output(k);
            // Every output is compared after each frame, so a difference that shows up only in the
            // first frames still counts.
            worst = std::max(worst, max_rel_diff(std::vector<float>(got.begin(), got.end()), want));
        }
    }
    return worst;
}

}  // namespace onnx_stream::testing
