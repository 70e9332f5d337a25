// The record through which the processing thread, its device recovery and
// the echo-reference side report to the control side: a few values behind
// their own mutexes (taken only on rare events) and plain atomics that the
// processing thread overwrites once per loop pass. Any thread may call the
// operations; the control side only reads, except for the start and
// shutdown flags.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio_engine/devices.hpp"
#include "system_audio_capture/status.hpp"

namespace audio_engine::shared {

struct RecoveryInfo {
    std::string device;
    std::chrono::steady_clock::time_point since;
    std::uint32_t attempts = 0;
    bool fallback_used = false;
};

// Totals of the device streams' counters.
struct StreamTotals {
    std::uint64_t input_overflow_samples = 0;
    std::uint64_t output_underrun_samples = 0;
    std::uint64_t output_overflow_samples = 0;
    std::uint64_t input_xruns = 0;
    std::uint64_t output_xruns = 0;
    std::uint64_t output_trims = 0;
    double output_trimmed_ms = 0.0;
};

// The totals of streams already closed, so that status totals survive
// device reopens.
using Carried = StreamTotals;

// The engine's stream totals: those of closed streams plus the open ones'.
StreamTotals stream_totals(const Carried& carried, const audio_io::stats::StreamStats& input,
                           const audio_io::stats::StreamStats& output, std::uint32_t output_rate) noexcept;

// A sample count that one thread publishes and others read; nothing until
// the first publication.
class PublishedSamples {
public:
    void publish(std::uint64_t samples) noexcept { value_.store(samples, std::memory_order_relaxed); }
    std::optional<std::uint64_t> get() const noexcept {
        const std::uint64_t v = value_.load(std::memory_order_relaxed);
        if (v == kUnpublished) return std::nullopt;
        return v;
    }

private:
    static constexpr std::uint64_t kUnpublished = std::numeric_limits<std::uint64_t>::max();
    std::atomic<std::uint64_t> value_{kUnpublished};
};

// Whether the processing thread runs with real-time priority.
enum class RealtimeState : std::uint8_t { NotTried = 0, Granted = 1, Unavailable = 2 };

enum class ReferenceState : std::uint8_t {
    Idle = 0,
    Starting = 1,
    Active = 2,
    PermissionDenied = 3,
    Unsupported = 4,
    Failed = 5,
};

// What the echo-reference side last published for the status.
struct RefSnapshot {
    ReferenceState state = ReferenceState::Idle;
    std::string message;
    std::string device;
    std::uint32_t rate = 0;
    std::optional<system_audio_capture::status::CaptureStatus> capture;
};

// Echo flag bits of EchoShared::flags.
inline constexpr std::uint32_t kEchoStatsValid = 1u << 0;
inline constexpr std::uint32_t kEchoDelayFound = 1u << 1;
inline constexpr std::uint32_t kEchoDoubleTalk = 1u << 2;
inline constexpr std::uint32_t kEchoConverged = 1u << 3;
inline constexpr std::uint32_t kEchoSignalActive = 1u << 4;
inline constexpr std::uint32_t kRefConverter = 1u << 5;
inline constexpr std::uint32_t kRefWaiting = 1u << 6;

struct EchoShared {
    void set_snapshot(RefSnapshot snapshot);
    RefSnapshot snapshot() const;

    // Published by the processing thread, in 48 kHz samples.
    PublishedSamples pipeline_latency;
    PublishedSamples echo_latency;
    std::atomic<std::uint32_t> flags{0};
    std::atomic<float> erle_db{0.0f};
    std::atomic<float> delay_ms{0.0f};
    std::atomic<float> drift_ppm{0.0f};
    std::atomic<double> reference_drift_ppm{0.0};
    std::atomic<double> reference_lag_ms{0.0};
    std::atomic<std::uint64_t> reference_underruns{0};
    std::atomic<std::uint64_t> reference_resets{0};
    std::atomic<std::uint64_t> extra_delay_samples{0};
    std::atomic<double> lead_excess_ms{0.0};
    // Published by the reference side.
    std::atomic<double> capture_latency_ms{0.0};
    std::atomic<std::uint32_t> buffer_frames{0};

private:
    mutable std::mutex mutex_;
    RefSnapshot snapshot_;
};

enum class RunState : std::uint8_t { Running = 0, Failed = 1, Ended = 2 };

class Shared {
public:
    // The first failure wins; an engine that ended stays ended.
    void set_failed(std::string text);
    // The stored failure text, or "unknown failure".
    std::string failure() const;
    // Deduplicated, oldest first, at most kMaxWarnings.
    void add_warning(std::string text);
    void remove_warning(std::string_view text);
    std::vector<std::string> warnings() const;
    void set_current(std::shared_ptr<const devices::Ready> ready);
    std::shared_ptr<const devices::Ready> current() const;
    void set_recovery(std::optional<RecoveryInfo> info);
    void update_recovery(std::uint32_t attempts, bool fallback_used);
    std::optional<RecoveryInfo> recovery() const;
    // Processing thread only (the one writer), once the streams are closed:
    // adds the streams' counters to the carried totals and zeroes them, in
    // one step that readers of stream_totals see whole.
    void carry_over(audio_io::stats::StreamStats& input, audio_io::stats::StreamStats& output,
                    std::uint32_t output_rate) noexcept;
    // Any thread, without a lock: the carried totals plus the given streams'
    // counters, never caught halfway through a carry_over.
    StreamTotals stream_totals(const audio_io::stats::StreamStats& input,
                               const audio_io::stats::StreamStats& output,
                               std::uint32_t output_rate) const noexcept;
    Carried carried() const noexcept;
    void set_suppressor_error(std::optional<std::string> text);
    std::optional<std::string> suppressor_error() const;

    RunState run_state() const { return static_cast<RunState>(run_state_.load(std::memory_order_acquire)); }
    bool running() const { return run_state() == RunState::Running; }
    // Running -> Ended; false when the engine had already failed.
    bool mark_ended();

    static constexpr std::size_t kMaxWarnings = 50;

    EchoShared echo;
    std::atomic<std::uint64_t> recoveries{0};
    std::atomic<std::uint64_t> input_trims{0};
    std::atomic<std::uint64_t> passes{0};
    std::atomic<std::uint64_t> input_trimmed_samples{0};
    std::atomic<std::uint64_t> suppressor_clipped_hops{0};
    std::atomic<std::uint64_t> speech_hops{0};
    std::atomic<std::uint64_t> hot_input_hops{0};
    std::atomic<std::uint64_t> clip_events{0};
    std::atomic<std::uint64_t> output_hops{0};
    std::atomic<double> input_fill_avg{0.0};
    std::atomic<std::int64_t> drift_ppb{0};
    std::atomic<std::uint64_t> output_fill{0};
    PublishedSamples output_latency;  // output resampler delay plus target fill, 48 kHz samples
    std::atomic<double> output_fill_avg{0.0};
    std::atomic<double> input_callback_avg{0.0};
    std::atomic<double> output_callback_avg{0.0};
    std::atomic<float> input_peak{0.0f};
    std::atomic<float> output_peak{0.0f};
    std::atomic<float> voice_gain_reduction_db{0.0f};
    std::atomic<float> agc_gain_db{0.0f};
    std::atomic<float> speech_level_db{-120.0f};  // floored at -120
    std::atomic<float> limiter_gain_reduction_db{0.0f};
    std::atomic<float> target_fill_ms{0.0f};
    std::atomic<RealtimeState> realtime{RealtimeState::NotTried};
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    std::atomic<bool> ducking_active{false};
    std::atomic<bool> speech_active{false};  // the last hop's speech decision

private:
    mutable std::mutex recovery_mutex_;
    std::optional<RecoveryInfo> recovery_;
    mutable std::mutex current_mutex_;
    std::shared_ptr<const devices::Ready> current_;
    struct CarriedCounters {
        std::atomic<std::uint64_t> input_overflow_samples{0};
        std::atomic<std::uint64_t> output_underrun_samples{0};
        std::atomic<std::uint64_t> output_overflow_samples{0};
        std::atomic<std::uint64_t> input_xruns{0};
        std::atomic<std::uint64_t> output_xruns{0};
        std::atomic<std::uint64_t> output_trims{0};
        std::atomic<double> output_trimmed_ms{0.0};
    } carried_;
    // Odd while carry_over runs; readers retry when it moved under them.
    std::atomic<std::uint64_t> carry_sequence_{0};
    mutable std::mutex failure_mutex_;
    std::optional<std::string> failure_;
    mutable std::mutex suppressor_error_mutex_;
    std::optional<std::string> suppressor_error_;
    mutable std::mutex warnings_mutex_;
    std::vector<std::string> warnings_;
    std::atomic<std::uint8_t> run_state_{0};
};

}  // namespace audio_engine::shared
