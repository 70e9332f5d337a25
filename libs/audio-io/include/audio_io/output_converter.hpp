// The processing thread's end of a playback path: converts each 48 kHz hop to
// the output device's rate and writes it into the playback ring, keeping the
// ring's fill at a target with the drift controller. At start-up it settles
// the fill once, dropping an excess (with a crossfade) or padding a shortfall
// with silence; the target can be raised and lowered while running.
// Owned by one thread (the processing thread); nothing allocates after create().
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "audio_io/drift.hpp"
#include "audio_io/error.hpp"
#include "audio_io/resample.hpp"
#include "audio_io/ring.hpp"
#include "audio_io/stats.hpp"

namespace audio_io::output_converter {

// Waiting for the device to start, measuring the settled fill, or regulating.
enum class StartupState : std::uint8_t { Waiting = 0, Measuring = 1, Running = 2 };

class OutputConverter {
public:
    // Pre-fills the ring with the target fill's worth of silence.
    static std::expected<OutputConverter, AudioIoError> create(
        ring::Producer producer, std::uint32_t device_rate, std::size_t frame_size,
        const drift::DriftConfig& drift, std::shared_ptr<stats::StreamStats> stats, float target_fill_ms);

    // Converts and writes one hop (exactly one; anything else stops the
    // program); answers how many device samples did not fit into the ring.
    std::size_t push_frame(std::span<const float> frame) noexcept;

    // Playback latency of the path in 48 kHz samples: the converter's delay
    // plus the target fill.
    std::size_t latency_samples() const;

    // Raises the target; a shortfall against the new target is padded at once
    // with silence, whose sample count is the answer. A value not above the
    // current target lowers it gradually instead and answers 0.
    std::expected<std::size_t, AudioIoError> raise_target_fill_ms(float ms);
    // Lowers the target at once and measures the fill again (the excess is
    // then dropped like at start-up); answers false, changing nothing, for a
    // value not below the current target.
    std::expected<bool, AudioIoError> lower_target_fill_ms(float ms);

    // Asks the next push_frame to drop the fill's excess above the target
    // once (with a crossfade), counted in the statistics' fill trims.
    void request_trim() noexcept { trim_requested_ = true; }
    bool trim_requested() const { return trim_requested_; }
    // An excess up to this many samples is ordinary: the measuring tolerance,
    // plus one hop (each push raises the fill by a hop at once) and the
    // device's last callback (each callback lowers it by that much).
    std::size_t trim_threshold() const {
        return trim_threshold_ + hop_device_ + stats_->last_callback_frames.load(std::memory_order_relaxed);
    }
    // Measures the settled fill again and corrects it once, as at start-up.
    void restart_measurement() noexcept;
    // Ends a running measurement without correcting the fill.
    void end_measurement() noexcept;
    std::size_t fill() const { return producer_.available(); }

    std::size_t target_fill() const { return target_fill_; }
    StartupState startup_state() const { return state_; }
    std::size_t pending_skip() const { return pending_skip_; }
    const drift::DriftController& drift() const { return drift_; }
    const resample::SincResampler& converter() const { return converter_; }
    std::uint32_t device_rate() const { return device_rate_; }
    std::size_t frame_size() const { return hop_; }
    const std::shared_ptr<stats::StreamStats>& stats() const { return stats_; }

private:
    OutputConverter(resample::SincResampler converter, ring::Producer producer, std::uint32_t device_rate,
                    std::size_t hop, const drift::DriftConfig& drift,
                    std::shared_ptr<stats::StreamStats> stats, std::size_t target_fill,
                    std::size_t fade_samples);
    std::size_t write_silence(std::size_t count) noexcept;
    void crossfade(std::span<float> samples) noexcept;
    std::expected<std::size_t, AudioIoError> checked_target(float ms) const;

    resample::SincResampler converter_;  // fixed input of one hop
    std::vector<float> output_;          // F: the converter's largest output per call
    std::vector<float> fade_;            // O samples
    std::size_t pending_skip_ = 0;       // converter output still to be dropped
    std::size_t fade_length_ = 0;
    std::size_t fade_position_ = 0;
    bool fade_captured_ = false;
    bool fade_active_ = false;
    bool trim_requested_ = false;
    std::size_t trim_threshold_ = 0;
    std::size_t hop_device_ = 0;  // one hop in device samples, rounded up
    StartupState state_ = StartupState::Waiting;
    std::uint32_t counter_ = 0;
    double fill_sum_ = 0.0;
    ring::Producer producer_;
    std::shared_ptr<stats::StreamStats> stats_;
    drift::DriftController drift_;
    std::size_t hop_;
    std::size_t target_fill_;  // G, device samples
    std::size_t capacity_;
    std::uint32_t device_rate_;
};

}  // namespace audio_io::output_converter
