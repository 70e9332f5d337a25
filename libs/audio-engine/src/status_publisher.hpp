// What the processing thread tells the control side: per hop the meters and
// counters of the hop report (atomic stores only), and once per pass the
// stream totals, the smoothed callback lengths, the fills and the latency
// estimate, into `Shared` and `Metrics`. Nothing here locks, allocates or
// formats, except the rare replacement of the suppressor's error text.
#pragma once
#include <cstdint>
#include <optional>

#include "audio_core/pipeline.hpp"
#include "audio_engine/shared.hpp"
#include "diagnostics/metrics.hpp"
#include "loop_state.hpp"

namespace audio_engine::worker {

class StatusPublisher {
public:
    StatusPublisher(audio_core::pipeline::Pipeline& pipeline, LiveDevices& devices, LoopState& loop,
                    shared::Shared& shared, diagnostics::Metrics& metrics);

    // After each hop.
    void meter_hop(const audio_core::pipeline::HopReport& report) noexcept;
    // After the hops of a pass that ran any: the pass's loudest samples.
    void publish_peaks(float input_peak, float output_peak) noexcept;
    // Once per pass: the stream and suppressor counters; answers whether
    // the playback ran short since the last pass. `recorder_dropped` is the
    // recorder's total while a tap is in use.
    bool count_pass(std::optional<std::uint64_t> recorder_dropped);
    // Once per pass: fills, drift, callback lengths and the latency.
    void publish_pass() noexcept;
    // The device counters restarted from zero (a loss or a reopen).
    void forget_stream_counts() noexcept { underrun_seen_ = 0; }
    // New devices: their callback lengths are not known yet.
    void forget_callbacks() noexcept { input_cb_avg_ = output_cb_avg_ = 0.0; }

private:
    void publish_suppressor_error_rare(std::uint64_t errors);

    audio_core::pipeline::Pipeline& pipeline_;
    LiveDevices& devices_;
    LoopState& loop_;
    shared::Shared& shared_;
    diagnostics::Metrics& metrics_;
    std::uint64_t underrun_seen_ = 0;
    std::uint64_t suppressor_errors_seen_ = 0;
    double input_cb_avg_ = 0.0;
    double output_cb_avg_ = 0.0;
    bool clipping_ = false;  // the previous hop was near clipping
};

}  // namespace audio_engine::worker
