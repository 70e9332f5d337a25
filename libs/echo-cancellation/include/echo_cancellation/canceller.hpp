// The echo canceller as the voice chain uses it: 10 ms frames at 16, 32 or
// 48 kHz, cleaned in place. Around the 16 kHz block canceller it estimates the
// bulk delay, follows clock drift, converts rates, blends the linear and the
// suppressed output by strength and double talk, and rebuilds the band above
// 8 kHz. Built on a control thread; every call after that comes from one
// thread, and process() takes no lock and allocates nothing.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "echo_cancellation/delay.hpp"
#include "echo_cancellation/drift.hpp"
#include "echo_cancellation/error.hpp"
#include "echo_cancellation/fir.hpp"
#include "echowell_aec3/block.hpp"
#include "echowell_aec3/block_processor.hpp"
#include "echowell_aec3/config.hpp"

namespace echo_cancellation::canceller {

// Refreshed after every frame; all zero at construction and after reset.
struct EchoStats {
    float erle_db = 0.0f;   // echo return loss enhancement, 0 ..= 60
    float delay_ms = 0.0f;  // bulk delay, 0 while none is found
    float quality = 0.0f;   // erle_db / 20, 0 ..= 1
    float erl_db = 0.0f;    // echo return loss as the block canceller estimates it
    float drift_ppm = 0.0f;
    bool delay_found = false;
    bool double_talk = false;
    bool converged = false;  // delay found and erle_db ≥ 15
    bool signal_active = false;
    friend bool operator==(const EchoStats&, const EchoStats&) = default;
};

class EchoCanceller {
public:
    // The canceller with its standard block-canceller configuration.
    static std::expected<EchoCanceller, error::Error> create(std::uint32_t sample_rate, std::size_t frame);
    static std::expected<EchoCanceller, error::Error> with_aec3_config(
        std::uint32_t sample_rate, std::size_t frame, echowell_aec3::config::EchoCanceller3Config config);

    EchoCanceller(EchoCanceller&&) noexcept = default;
    EchoCanceller& operator=(EchoCanceller&&) noexcept = default;

    // One frame of each; mic is overwritten with the cleaned signal. Does
    // nothing unless both hold exactly one frame.
    void process(std::span<float> mic, std::span<const float> reference);

    // Restarts adaptation; keeps strength and the active flag. Rebuilds the
    // block canceller, so it allocates: not for the real-time path.
    void reset();

    // 0 keeps only the linear output; 0.5 and above the suppressed output,
    // and above 0.5 double talk pulls less towards the linear output. A
    // non-finite value stores 0.5.
    void set_strength(float strength);
    void set_active(bool on) { active_ = on; }

    float strength() const { return strength_; }
    bool active() const { return active_; }
    const EchoStats& stats() const { return stats_; }
    // From a microphone sample entering process() to its cleaned counterpart.
    std::size_t latency_samples() const { return latency_; }
    std::uint32_t sample_rate() const { return sample_rate_; }
    std::size_t frame() const { return frame_; }

private:
    static constexpr std::size_t kFrame16k = 160;
    static constexpr std::size_t kBlock = 64;
    static constexpr std::size_t kQueue = 288;
    static constexpr std::size_t kQueueStart = 32;
    static constexpr std::size_t kMicHistory = 256;
    static constexpr std::size_t kRenderHistory = 256;

    EchoCanceller(std::uint32_t sample_rate, std::size_t frame,
                  echowell_aec3::config::EchoCanceller3Config config, delay::DelayEstimator estimator);
    void render_block_ready();
    void capture_block_ready();
    void refresh_stats();

    echowell_aec3::config::EchoCanceller3Config config_;
    echowell_aec3::block_processor::BlockProcessor processor_;
    delay::DelayEstimator estimator_;
    drift::RefResampler resampler_;
    drift::DriftTracker drift_;
    fir::Decimator mic_decimator_;
    fir::Decimator ref_decimator_;
    fir::Interpolator low_band_interpolator_;
    fir::Interpolator output_interpolator_;

    std::vector<float> mic_frame_;       // sanitised, frame rate
    std::vector<float> ref_frame_;       // sanitised, frame rate
    std::vector<float> mic_16k_;         // 160
    std::vector<float> ref_16k_;         // 160
    std::vector<float> out_16k_;         // 160
    std::vector<float> mic_history_;     // 256 at 16 kHz
    std::vector<float> delayed_mic_;     // 160, the history's oldest frame
    std::vector<float> low_band_;        // frame rate
    std::vector<float> out_frame_;       // frame rate
    std::vector<float> raw_delay_line_;  // latency + frame

    echowell_aec3::block::Block capture_block_{1, 1};
    echowell_aec3::block::Block render_block_{1, 1};
    echowell_aec3::block::Block linear_block_{1, 1};

    std::array<float, kQueue> queue_{};
    std::size_t queue_write_ = kQueueStart;

    EchoStats stats_;
    std::size_t frame_;
    std::size_t latency_;
    std::uint32_t sample_rate_;

    std::array<float, kBlock> mic_fill_{};
    std::size_t mic_fill_count_ = 0;
    std::array<float, kBlock> render_fill_{};
    std::size_t render_fill_count_ = 0;
    std::array<float, kBlock> prev_mic_block_{};
    std::array<float, kBlock> prev_linear_block_{};

    std::array<float, kRenderHistory> render_powers_{};
    std::uint64_t render_blocks_ = 0;
    std::uint64_t delay_blocks_ = 0;

    float strength_ = 0.5f;
    bool active_ = true;
    float prev_active_weight_ = 1.0f;

    // Blend and double-talk detector state (powers in 16-bit scale).
    struct Detector {
        float mic_fast = 0.0f;
        float suppressed_fast = 0.0f;
        float mic_slow = 0.0f;
        float linear_slow = 0.0f;
        float double_talk = 0.0f;
        std::uint32_t double_talk_hold = 0;
        float blend = 1.0f;
        float high_band_gain = 1.0f;
        std::uint32_t render_hold = 0;
        float erle_mic = 0.0f;
        float erle_suppressed = 0.0f;
        float linear_mic = 0.0f;
        float linear_out = 0.0f;
        std::uint32_t update_hold = 0;
        std::uint32_t quiet_blocks = 0;
        float render_at_delay = 0.0f;
        float render_at_delay_slow = 0.0f;
        float path_mic = 0.0f;
        float path_render = 0.0f;
        bool saturated = false;
        bool converged = false;
    } det_;
};

}  // namespace echo_cancellation::canceller
