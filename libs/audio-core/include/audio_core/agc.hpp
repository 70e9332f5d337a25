// Automatic mic level: measures each hop, tracks the noise floor, decides
// whether the hop holds speech and moves a gain so that speech sits at a
// target level without clipping. Switched off, it keeps measuring and only
// lets its gain return to 0 dB. Built with the pipeline; process() runs on
// the processing thread and allocates nothing.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

namespace audio_core::agc {

struct AgcConstants {
    float target_db = -24.0f;
    float min_gain_db = -12.0f;  // must not exceed max_gain_db
    float max_gain_db = 6.0f;
    float attack_s = 1.5f;   // time constant while the gain falls
    float release_s = 4.0f;  // time constant while the gain rises
    float peak_ceiling_db = -3.0f;
};

struct AgcReport {
    float gain_db = 0.0f;             // gain applied
    float speech_level_db = -120.0f;  // -120 until enough speech was heard
    bool speech = false;
};

class InputAgc {
public:
    InputAgc(std::size_t hop, const AgcConstants& constants);

    // Processes one hop from `input` into `output` (min of both lengths).
    AgcReport process(bool enabled, std::span<const float> input, std::span<float> output);

    // Told by the pipeline after each successful suppressor call; read and
    // cleared by the next process().
    void mark_suppressor_ran() { suppressor_ran_ = true; }
    // Whether the suppressor's output confirmed speech in its last hop:
    // restarts the hold, or counts it down.
    void update_suppressor_hold(bool confirmed) {
        if (confirmed) {
            suppressor_hold_ = suppressor_hold_hops_;
        } else if (suppressor_hold_ > 0) {
            --suppressor_hold_;
        }
    }

    std::uint32_t speech_min_hops() const { return speech_min_hops_; }
    std::uint32_t warmup_hops() const { return warmup_hops_; }
    std::uint32_t hang_hops() const { return hang_hops_; }
    std::uint32_t suppressor_hold_hops() const { return suppressor_hold_hops_; }
    std::uint32_t suppressor_hold() const { return suppressor_hold_; }
    float noise_floor_db() const { return noise_floor_db_; }
    float desired_gain_db() const { return desired_gain_db_; }
    float peak_guard() const { return guard_; }

private:
    // Constant part, from the hop length.
    std::uint32_t speech_min_hops_;
    std::uint32_t warmup_hops_;
    std::uint32_t hang_hops_;
    std::uint32_t suppressor_hold_hops_;
    float power_coeff_;
    float attack_coeff_;
    float release_coeff_;
    float recovery_coeff_;
    float ceiling_;
    float target_db_;
    float min_gain_db_;
    float max_gain_db_;

    // Running part.
    float noise_floor_db_ = -75.0f;
    std::uint32_t hops_seen_ = 0;
    float speech_power_ = 0.0f;  // mean square of speech hops
    std::uint32_t speech_hops_ = 0;
    std::uint32_t hang_ = 0;
    std::uint32_t suppressor_hold_ = 0;
    float desired_gain_db_ = 0.0f;
    float applied_gain_db_ = 0.0f;
    float last_gain_ = 1.0f;  // linear gain at the end of the last hop
    float guard_ = 1.0f;      // peak guard factor
    bool suppressor_ran_ = false;
};

}  // namespace audio_core::agc
