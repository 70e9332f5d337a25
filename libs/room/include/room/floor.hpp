#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace room::floor {

struct FloorInput {
    float level_db = -100.0f;
    float floor_db = -70.0f;
    float brightness = 0.0f;
    bool fresh = false;
    bool voice = false;
    bool echo = false;
};

struct FloorConfig {
    std::uint64_t max_open = 3;
    float open_lead_db = 3.0f;
    float close_lead_db = 0.0f;
    std::uint32_t min_open_frames = 20;
    float initial_coupling_db = 6.0f;
    float same_talker_window_db = 6.0f;
    float same_talker_correlation = 0.7f;
    float brightness_weight = 0.0f;
    float talk_margin_db = 9.0f;
    std::uint16_t open_hold_frames = 3;
    std::uint16_t close_count_limit = 40;
    std::uint16_t silence_frames = 40;
};

struct FloorNode {
    std::uint64_t opened_at = 0;
    float score = 0.0f, snr = 0.0f, lead = 0.0f;
    std::uint32_t open_frames = 0;
    std::uint16_t hold = 0, close_count = 0, silent_run = 0, duplicate_count = 0;
    bool fresh = false, talking = false, open = false;
};

// Decides which of the room's microphones hold the floor, learning how much
// quieter each talker is heard at every other microphone.
class FloorController {
public:
    static constexpr std::size_t kNodes = 8;
    static constexpr std::size_t kHistory = 30;
    static constexpr std::uint32_t kChanged = 1u << 24;

    explicit FloorController(const FloorConfig& config = {});

    // Bits 0..7 the open mask, 16..23 the change count, bit 24 set when the mask changed.
    std::uint32_t update(const std::array<FloorInput, kNodes>& inputs);

    // For a new room mode: everything but the learned couplings starts over,
    // and the change count moves on by one.
    void restart();

    const FloorNode& node(std::size_t i) const { return nodes_[i]; }
    std::uint8_t change_count() const { return change_count_; }
    float coupling(std::size_t a, std::size_t b) const { return coupling_[a][b]; }
    std::uint64_t opens() const { return opens_; }

private:
    void close(std::size_t i);
    // Number of common talking updates and the correlation of the scores over them.
    std::size_t correlate(std::size_t a, std::size_t b, float& correlation) const;
    bool same_talker(std::size_t a, std::size_t b) const;

    bool talk_[kNodes][kHistory] = {};
    float score_hist_[kNodes][kHistory];
    std::size_t index_ = 0;
    std::array<FloorNode, kNodes> nodes_{};
    FloorConfig config_;
    float coupling_[kNodes][kNodes];
    std::uint64_t updates_ = 0, opens_ = 0;
    std::uint16_t last_mask_ = 0;
    std::uint8_t change_count_ = 0;
};

}  // namespace room::floor
