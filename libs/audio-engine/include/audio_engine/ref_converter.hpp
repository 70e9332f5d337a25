// Turns the echo reference's capture ring into one 48 kHz hop per
// microphone hop on the processing thread: it aligns by the capture's time
// stamps, follows the capture's clock drift, resamples to 48 kHz,
// and hands out silence (never blocks) while audio is missing. Moved between
// threads as a whole; used only by the thread that holds it. next_hop()
// allocates nothing.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "audio_engine/ref_rate.hpp"
#include "audio_io/drift.hpp"
#include "audio_io/resample.hpp"
#include "system_audio_capture/ring.hpp"

namespace audio_engine::ref_converter {

struct ConverterSettings {
    // Only max_ppm applies: the ratio follows a fit of the capture's rate,
    // not a loop on the backlog.
    audio_io::drift::DriftConfig drift{0.02, 1.0, 1.5, 1000.0};
    double target_ms = 13.0;
    double headroom_ms = 100.0;
    std::size_t hop = 480;
};

enum class ConverterState : std::uint8_t { Priming = 0, Running = 1, Waiting = 2 };

struct ConverterCounters {
    std::uint64_t hops = 0;
    std::uint64_t zero_hops = 0;
    std::uint64_t underruns = 0;  // target raises after running dry
    std::uint64_t resets = 0;     // catch-ups
    std::uint64_t resyncs = 0;
    std::uint64_t resampler_errors = 0;
};

class ReferenceConverter {
public:
    using Failure = std::pair<system_audio_capture::ring::ReferenceReader, std::string>;

    // Fails (handing the reader back) while the reference has no rate, or
    // when its ring cannot hold the target with its headroom.
    static std::expected<ReferenceConverter, Failure> create(
        system_audio_capture::ring::ReferenceReader reader, const ConverterSettings& settings,
        std::uint64_t session);

    // One hop (exactly `hop` samples) at time now_ns (CLOCK_MONOTONIC);
    // true when it is audio, false for silence.
    bool next_hop(std::span<float> out, std::uint64_t now_ns);
    // After the devices were reopened: forget what is buffered, prime again.
    void resync();
    // After a capture-backlog trim: drop what lies beyond the target.
    void catch_up();

    system_audio_capture::ring::ReferenceReader into_reader() && { return std::move(reader_); }
    const system_audio_capture::ring::ReferenceReader& reader() const { return reader_; }

    std::uint64_t session() const { return session_; }
    std::uint32_t rate() const { return rate_; }
    ConverterState state() const { return state_; }
    const ConverterCounters& counters() const { return counters_; }
    double drift_ppm() const { return 1e6 * rate_estimate_.drift().value_or(0.0); }
    double correction_ppm() const { return correction_ * 1e6; }
    double level_ms() const { return level_ * 1000.0 / rate_; }
    double target_ms() const { return target_ * 1000.0 / rate_; }
    double lag_ms() const { return lag_ms_; }
    double gap_ms() const { return gap_ms_; }

private:
    ReferenceConverter(system_audio_capture::ring::ReferenceReader reader,
                       audio_io::resample::SincResampler resampler, const ConverterSettings& settings,
                       std::uint32_t rate, std::uint64_t session);

    void raise_target();
    void enter_waiting(std::uint64_t now_ns);
    void restart_settling();
    double level_estimate(std::size_t available, std::uint64_t now_ns) const;
    bool silence(std::span<float> out);
    bool produce(std::span<float> out, std::uint64_t now_ns);

    system_audio_capture::ring::ReferenceReader reader_;
    audio_io::resample::SincResampler resampler_;
    std::vector<float> input_;
    ref_rate::RateEstimator rate_estimate_;
    ConverterCounters counters_;
    std::uint64_t session_;
    std::uint32_t rate_;
    std::size_t hop_;
    double max_correction_;
    double hold_ = 0.0;  // the backlog the ratio holds, device samples
    double min_target_, target_, margin_ = 0.0, headroom_, capacity_;
    std::uint64_t last_written_ = 0, wait_pos_ = 0, wait_time_ = 0;
    double level_ = 0.0, lag_ms_ = 0.0, correction_ = 0.0, gap_ms_ = 0.0;
    double level_sum_ = 0.0;
    std::uint32_t level_count_ = 0;
    std::uint32_t stalls_ = 0, settle_ = 0, target_checks_ = 0;
    bool retarget_ = false, level_valid_ = false, lag_valid_ = false;
    ConverterState state_ = ConverterState::Priming;
};

}  // namespace audio_engine::ref_converter
