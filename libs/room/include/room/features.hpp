#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

namespace room::features {

struct Features {
    float level_db = -100.0f;
    float floor_db = -70.0f;
    float brightness = 0.0f;
    bool voice = false;
    bool echo = false;
};

// Per-frame level, noise floor (minimum over the last 1.5 s, rising at most
// 3 dB/s), brightness and a voice flag with hangover.
class FeatureExtractor {
public:
    Features process(std::span<const float> frame);

    float margin_db = 9.0f;
    float min_level_db = -62.0f;
    std::uint32_t hangover_frames = 10;
    float floor_rise_db_per_s = 3.0f;

private:
    static constexpr float kNone = std::numeric_limits<float>::max();
    float powers_[3] = {1e-10f, 1e-10f, 1e-10f};
    std::size_t power_index_ = 0;
    float floor_ = -70.0f;
    float minima_[15] = {kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone,
                         kNone, kNone, kNone, kNone, kNone, kNone, kNone};
    std::size_t minima_index_ = 0;
    float block_min_ = kNone;
    std::uint32_t block_frames_ = 0;
    std::uint32_t hangover_ = 0;
    float brightness_ = 0.0f;
    bool initialized_ = false;
    bool raw_voice_ = false;
};

}  // namespace room::features

namespace room::floor {

// Applies an open/closed decision with a look-ahead delay, opening in 3 ms and
// closing in 10 ms.
class Gate {
public:
    explicit Gate(std::uint32_t sample_rate, float lookahead_ms = 40.0f);
    void process(std::span<const float> input, bool open, std::span<float> output);
    // Closed, with an empty delay line.
    void reset();
    float gain() const { return gain_; }

private:
    float line_[4800] = {};
    std::size_t length_, index_ = 0;
    float gain_ = 0.0f;
    float attack_, release_;
};

}  // namespace room::floor
