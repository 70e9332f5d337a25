// A chain of biquad sections applied one after the other, each keeping its
// state from call to call. The per-sample product is evaluated from the last
// term to the first with fused multiply-adds, so that results are pinned.
#pragma once
#include <span>
#include <vector>

namespace echowell_common_audio::cascaded_biquad_filter {

struct BiQuadCoefficients {
    float b0, b1, b2;
    float a1, a2;
};

class CascadedBiQuadFilter {
public:
    explicit CascadedBiQuadFilter(std::span<const BiQuadCoefficients> sections);

    // With no sections `output` becomes a copy of `input` (equal lengths).
    // Otherwise the first section filters min(len in, len out) samples into
    // `output` and every further section filters `output` in place.
    void process(std::span<const float> input, std::span<float> output);

private:
    struct Section {
        BiQuadCoefficients c;
        float x1 = 0.0f, x2 = 0.0f, y1 = 0.0f, y2 = 0.0f;
        float step(float x);
    };
    std::vector<Section> sections_;
};

}  // namespace echowell_common_audio::cascaded_biquad_filter
