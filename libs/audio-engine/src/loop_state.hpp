// What the parts of the processing thread share during one run: the devices
// that are open now, and the loop's timing, fill averages and disturbance.
// Only the processing thread touches these.
#pragma once
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

#include "audio_engine/devices.hpp"

namespace audio_engine::worker {

using Clock = std::chrono::steady_clock;

// The converters, streams and stream counters of the current device setup.
struct LiveDevices {
    audio_io::input_converter::InputConverter input;
    audio_io::output_converter::OutputConverter output;
    std::optional<devices::Streams> streams;  // absent for simulated devices
    std::shared_ptr<audio_io::stats::StreamStats> input_stats;
    std::shared_ptr<audio_io::stats::StreamStats> output_stats;
    std::shared_ptr<const devices::Ready> ready;

    LiveDevices(devices::Setup setup, std::shared_ptr<const devices::Ready> opened)
        : input(std::move(setup.input)),
          output(std::move(setup.output)),
          streams(std::move(setup.streams)),
          input_stats(input.stats()),
          output_stats(output.stats()),
          ready(std::move(opened)) {}

    // Takes over a reopened setup; the old streams stop here.
    void adopt(devices::Setup setup, std::shared_ptr<const devices::Ready> opened) {
        input = std::move(setup.input);
        output = std::move(setup.output);
        streams = std::move(setup.streams);
        input_stats = input.stats();
        output_stats = output.stats();
        ready = std::move(opened);
    }

    // Output device samples in ms.
    double output_ms(double samples) const noexcept {
        return samples * 1000.0 / std::max<std::uint32_t>(output.device_rate(), 1);
    }
};

inline constexpr std::uint64_t kNoFillSeen = std::numeric_limits<std::uint64_t>::max();

struct LoopState {
    Clock::time_point started_at{};                // of the current devices
    std::optional<Clock::time_point> parked_at{};  // when the thread last parked
    std::optional<Clock::time_point> disturbed_at{};
    std::optional<Clock::time_point> stalled_at{};  // the thread itself ran late (a long hop or park)
    double input_fill_avg = 0.0;                    // capture backlog, device samples, smoothed per hop
    double output_fill_avg = 0.0;                   // playback ring fill, device samples, smoothed per hop
    std::uint64_t input_fill_min = kNoFillSeen;     // smallest backlog since the last slow-trim check
    std::uint64_t pipeline_latency = 0;             // 48 kHz samples
    float target_fill_ms = 0.0f;                    // the output converter's target fill
    bool output_started = false;
    bool disturbed = false;  // a stall or trim whose backlog has not drained yet

    void disturb(Clock::time_point now) noexcept {
        disturbed = true;
        disturbed_at = now;
    }
    // A disturbance of the thread's own making, as opposed to one of its devices.
    void stall(Clock::time_point now) noexcept {
        stalled_at = now;
        disturb(now);
    }
};

}  // namespace audio_engine::worker
