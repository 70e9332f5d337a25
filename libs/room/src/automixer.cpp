/*
 * Mixes several microphones into one output, giving the most gain to those where someone speaks.
 * For each frame, process() tracks every input's level and noise floor, turns the levels of the
 * speakers into shares that add up to one, and moves each gain smoothly towards its share. Levels,
 * floors, shares and gains live in nodes_ between calls, so frames must arrive in order.
 */
#include "room/automixer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace room::automixer {
namespace {

// The part of the remaining distance covered in one 10 ms frame: a time constant of 10 ms gives
// about 0.63, and 100 ms about 0.095.
float coefficient(float tau_ms) { return 1.0f - std::exp(-10.0f / tau_ms); }

}  // namespace

// Converts the settings once to per-frame factors. Gains are amplitudes and divide decibels by 20,
// so -20 dB is 0.1; levels are powers and divide by 10, so -20 dB is 0.01.
Automixer::Automixer(const AutomixSettings& s)
    : exponent_(s.exponent),
      min_gain_(std::pow(10.0f, s.min_gain_db / 20.0f)),
      level_attack_(coefficient(s.level_attack_ms)),
      level_release_(coefficient(s.level_release_ms)),
      gain_attack_(coefficient(s.gain_attack_ms)),
      gain_release_(coefficient(s.gain_release_ms)),
      floor_rise_(std::pow(10.0f, s.floor_rise_db_per_s * 0.01f / 10.0f)),
      threshold_(std::pow(10.0f, s.threshold_db / 10.0f)),
      frame_(s.frame) {}

void Automixer::clear(std::size_t node) { nodes_[node] = Node{}; }

void Automixer::clear_all() { nodes_.fill(Node{}); }

float Automixer::soft_limit(float y) {
    const float a = std::abs(y);
    // Up to 0.9 samples pass unchanged. Above that the curve bends towards 1.0 without passing it:
    // 1.0 gives 0.95.
    if (!(a > 0.9f)) return y;
    const float t = (a - 0.9f) / 0.1f;
    return std::copysign(0.9f + 0.1f * t / (t + 1.0f), y);
}

void Automixer::process(const std::array<std::optional<std::span<const float>>, kNodes>& inputs,
                        std::span<float> output, std::size_t n) {
    const std::size_t used = std::min({n, frame_, output.size()});
    // At least 1, so an empty frame does not divide by zero.
    const auto d = static_cast<float>(std::max<std::size_t>(used, 1));

    // Levels, floors and scores.
    std::array<bool, kNodes> speaks{};
    std::array<float, kNodes> score{};
    bool anyone = false;
    for (std::size_t i = 0; i < kNodes; ++i) {
        Node& node = nodes_[i];
        if (!inputs[i]) {
            // An input that goes away loses its history and starts afresh when it returns.
            if (node.active) clear(i);
            continue;
        }
        node.active = true;
        const std::span<const float> x = *inputs[i];
        const std::size_t m = std::min(x.size(), used);
        float energy = 0.0f;
        for (std::size_t k = 0; k < m; ++k) energy += x[k] * x[k];
        // Divides by the frame length and not by m, so a short input counts as if padded with
        // silence.
        const float p = energy / d;
        node.smoothed += (p > node.smoothed ? level_attack_ : level_release_) * (p - node.smoothed);
        // The floor drops halfway to a quieter level at once but rises only by a small factor per
        // frame, so speech hardly lifts it.
        if (node.floor > p) {
            node.floor += 0.5f * (p - node.floor);
        } else {
            node.floor = std::min(node.floor * floor_rise_, std::max(p, 1e-12f));
        }
        // A level above three times the floor also keeps the logarithm's argument positive.
        if (node.smoothed > 3.0f * node.floor + 1e-12f && node.smoothed > threshold_) {
            speaks[i] = anyone = true;
            score[i] = exponent_ * std::log(node.smoothed - 2.0f * node.floor);
        }
    }

    // Shares: a softmax of the scores among the speakers; through a pause the
    // last shares hold, and a room that never spoke shares equally.
    if (anyone) {
        // Subtracting the best score keeps each exponential at 1 or less, so none overflows, and
        // total at 1 or more. With an exponent of 1, net levels of 0.04 and 0.01 give shares of
        // 0.8 and 0.2.
        float best = -std::numeric_limits<float>::infinity();
        for (std::size_t i = 0; i < kNodes; ++i) {
            if (speaks[i]) best = std::max(best, score[i]);
        }
        float total = 0.0f;
        for (std::size_t i = 0; i < kNodes; ++i) {
            if (speaks[i]) total += std::exp(score[i] - best);
        }
        for (std::size_t i = 0; i < kNodes; ++i)
            nodes_[i].target = speaks[i] ? std::exp(score[i] - best) / total : 0.0f;
    } else {
        std::size_t present = 0;
        float total = 0.0f;
        for (std::size_t i = 0; i < kNodes; ++i) {
            if (inputs[i]) {
                ++present;
                total += nodes_[i].target;
            }
        }
        if (present > 0 && total <= 0.0f) {
            for (std::size_t i = 0; i < kNodes; ++i) {
                if (inputs[i]) nodes_[i].target = 1.0f / static_cast<float>(present);
            }
        }
    }

    // Mix with each gain ramped across the frame.
    std::fill_n(output.begin(), used, 0.0f);
    for (std::size_t i = 0; i < kNodes; ++i) {
        if (!inputs[i]) continue;
        Node& node = nodes_[i];
        const std::span<const float> x = *inputs[i];
        const std::size_t m = std::min(x.size(), used);
        // Shares are powers, so the gain is the square root: a share of 0.25 gives 0.5. The
        // minimum keeps silent inputs slightly open.
        const float desired = std::max(std::sqrt(node.target), min_gain_);
        const float g = node.gain;
        const float next = g + (desired > g ? gain_attack_ : gain_release_) * (desired - g);
        // The last sample of the frame reaches next, where the following frame starts, so the gain
        // never jumps.
        const float step = (next - g) / d;
        for (std::size_t k = 0; k < m; ++k) output[k] += (g + static_cast<float>(k + 1) * step) * x[k];
        node.gain = next;
    }
    for (std::size_t k = 0; k < used; ++k) output[k] = soft_limit(output[k]);
}

}  // namespace room::automixer
