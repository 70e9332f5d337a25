// The echo reference's true clock drift against the microphone: how many
// reference samples the capture writes per microphone hop, beside the
// nominal count, fitted by an exponentially forgetting least-squares line
// through the writer's position hop by hop. It looks only at what the
// capture wrote, never at what the converter read or dropped, so neither a
// re-prime nor the backlog's wander between lumps of capture can pass for
// drift. Owned by the reference converter; add() allocates nothing.
#pragma once
#include <cstdint>
#include <optional>

namespace audio_engine::ref_rate {

class RateEstimator {
public:
    // `nominal` is the writer's advance per hop at equal clocks (device
    // samples); `window_hops` the fit's memory, `min_hops` how many hops it
    // needs before it answers.
    RateEstimator(double nominal, double window_hops, std::uint32_t min_hops);

    // Once per hop: the writer's position (device samples written so far,
    // continuous between its blocks).
    void add(double written);
    // Forgets the fit: the writer's count may have jumped (a new capture, a
    // stall, a dry spell in which the capture may have lost audio).
    void reset();

    // Relative drift (positive: the capture writes faster than the hops
    // read at the nominal ratio), once enough hops came in; a fit the
    // capture's jitter could explain is shrunk toward zero.
    std::optional<double> drift() const;

private:
    double nominal_;
    double forget_;  // weight of each new hop
    std::uint32_t min_hops_;
    std::uint32_t hops_ = 0;
    double origin_ = 0.0;  // writer position at the first hop
    double mean_x_ = 0.0, mean_y_ = 0.0, var_x_ = 0.0, var_y_ = 0.0, cov_xy_ = 0.0;
};

}  // namespace audio_engine::ref_rate
