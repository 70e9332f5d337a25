#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace room::jitter {

// Packet-loss concealment: repeats the last pitch period of the output with a
// fading gain. The first concealed frame repeats at full level, the next four
// fade to silence, later ones are silent.
class Plc {
public:
    static constexpr float kGains[6] = {1.0f, 0.7f, 0.4f, 0.15f, 0.0f, 0.0f};

    explicit Plc(std::uint32_t sample_rate);

    // Writes one concealment frame of output's length.
    void generate(std::span<float> output);
    // Records a real frame: it joins the history and the lost count returns to 0.
    void accept(std::span<const float> frame);

    // The continuation of the repeated period at the current read position,
    // scaled by the gain of the last concealed frame (0 if nothing was lost).
    float continuation(std::size_t i) const;

    std::uint32_t lost_count() const { return lost_count_; }
    std::size_t period_length() const { return period_length_; }
    std::span<const float> history() const { return history_; }

private:
    void append_history(std::span<const float> samples);
    void search_period();

    std::vector<float> history_;
    std::vector<float> period_;
    std::size_t period_length_ = 1;
    std::size_t period_index_ = 0;
    std::uint32_t sample_rate_;
    std::uint32_t lost_count_ = 0;
};

}  // namespace room::jitter
