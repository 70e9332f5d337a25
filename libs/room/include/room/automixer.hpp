// The single-audio automix: every microphone of the room is mixed with a gain
// that follows its share of the speaking energy, so the loudest talker leads
// and a silent room keeps its last balance. Processing thread only; nothing
// allocates.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace room::automixer {

inline constexpr std::size_t kNodes = 8;

// Fixed when the host core is built; the time constants become one-pole
// coefficients for 10 ms frames.
struct AutomixSettings {
    float exponent = 2.0f;
    float min_gain_db = -60.0f;
    float level_attack_ms = 8.0f;
    float level_release_ms = 250.0f;
    float gain_attack_ms = 10.0f;
    float gain_release_ms = 60.0f;
    float floor_rise_db_per_s = 1.0f;
    float threshold_db = -66.0f;  // a node speaks only above this smoothed power
    std::size_t frame = 480;      // F
};

class Automixer {
public:
    explicit Automixer(const AutomixSettings& settings);

    // Mixes the first min(n, F) samples of each present input into `output`
    // and soft-limits the sum below 1.0. Nodes without input do not speak and
    // lose their mix state.
    void process(const std::array<std::optional<std::span<const float>>, kNodes>& inputs,
                 std::span<float> output, std::size_t n);

    // Back to the starting values: silent, no gain, inactive.
    void clear(std::size_t node);
    void clear_all();

    float gain(std::size_t node) const { return nodes_[node].gain; }
    float target(std::size_t node) const { return nodes_[node].target; }
    bool active(std::size_t node) const { return nodes_[node].active; }

    // The soft limit on its own: magnitudes above 0.9 bend toward 1.0.
    static float soft_limit(float y);

private:
    struct Node {
        float smoothed = 0.0f;  // power
        float floor = 1e-9f;    // power
        float gain = 0.0f;
        float target = 0.0f;  // share of the mix
        bool active = false;
    };

    std::array<Node, kNodes> nodes_{};
    float exponent_, min_gain_;
    float level_attack_, level_release_, gain_attack_, gain_release_;
    float floor_rise_, threshold_;
    std::size_t frame_;
};

}  // namespace room::automixer
