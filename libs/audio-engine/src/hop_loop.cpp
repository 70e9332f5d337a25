/*
 * Moves audio from the microphone ring through the voice chain, or through the room's processing
 * around it, to the recorder and the output ring. Each hop also updates the fill averages, the
 * input minimum and the stall mark in the loop state, which the backlog and fill control use
 * between passes. A pass ends when the input has no whole hop left or the hop limit is reached.
 */
#include "hop_loop.hpp"
#include "audio_core/pipeline/sample_rate.hpp"

#include <algorithm>

namespace audio_engine::worker {

using std::chrono::nanoseconds;

// The hop buffers get their size here, the room buffer only with a room. The budget is the time
// one hop lasts: 480 samples at 48000 Hz give 10 ms.
HopLoop::HopLoop(audio_core::pipeline::Pipeline& pipeline, LiveDevices& devices, LoopState& loop,
                 InputBacklog& backlog, StatusPublisher& publisher, diagnostics::Metrics& metrics,
                 std::uint64_t hop, ref_feed::ReferenceFeed* reference, room::dsp::RoomDsp* room)
    : pipeline_(pipeline),
      devices_(devices),
      loop_(loop),
      backlog_(backlog),
      publisher_(publisher),
      metrics_(metrics),
      in_hop_(hop, 0.0f),
      out_hop_(hop, 0.0f),
      ref_hop_(hop, 0.0f),
      reference_(reference),
      room_(room),
      room_hop_(room ? hop : 0, 0.0f),
      hop_(hop),
      budget_(std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double>(
          static_cast<double>(hop) / static_cast<double>(audio_core::pipeline::kSampleRate)))) {}

// Needs a reference feed; both calls in run check for one first.
std::span<const float> HopLoop::next_reference(std::chrono::steady_clock::time_point now) {
    reference_->maintain();
    const auto now_ns = std::chrono::duration_cast<nanoseconds>(now.time_since_epoch()).count();
    reference_->next_hop(static_cast<std::uint64_t>(now_ns));
    return reference_->hop();
}

bool HopLoop::output_waits_full() const noexcept {
    const auto& output = devices_.output;
    if (output.startup_state() != audio_io::output_converter::StartupState::Waiting) return false;
    // One hop in device samples, rounded down: 480 samples at 48000 Hz become 441 at 44100 Hz.
    const std::size_t frame = hop_ * output.device_rate() / audio_core::pipeline::kSampleRate;
    return output.fill() >= output.target_fill() + frame;
}

std::size_t HopLoop::run(recording::RecordTap* tap) {
    auto& input = devices_.input;
    auto& output = devices_.output;
    float input_peak = 0.0f, output_peak = 0.0f;
    std::size_t hops = 0;
    for (std::size_t i = 0; i < kMaxHopsPerPass; ++i) {
        // The previous hop took time in which input could pile up, so the backlog is checked again
        // before reading more.
        if (i > 0) backlog_.trim_if_over();
        if (!input.next_frame(in_hop_)) break;
        const auto t0 = Clock::now();
        audio_core::pipeline::HopReport report;
        if (room_) {
            // Left empty, this tells the room there is no system reference; without a room the
            // chain gets a hop of silence instead.
            std::optional<std::span<const float>> reference;
            if (reference_ && room_->wants_system_reference()) reference = next_reference(t0);
            report = room_->process_hop(pipeline_, reference, in_hop_, out_hop_, room_hop_);
        } else {
            std::span<const float> reference = ref_hop_;
            if (reference_ && pipeline_.echo_running()) reference = next_reference(t0);
            report = pipeline_.process_with_reference(in_hop_, reference, out_hop_);
        }
        // The recorder gets the chain's output even in a room, where the output device gets the
        // room's mix.
        if (tap) tap->push(in_hop_, out_hop_);
        // Sampled before the push, so the average follows the level the new hop finds.
        loop_.output_fill_avg += 0.02 * (static_cast<double>(output.fill()) - loop_.output_fill_avg);
        if (!output_waits_full()) output.push_frame(room_ ? room_hop_ : out_hop_);
        const auto t1 = Clock::now();
        const nanoseconds elapsed =
            std::max(nanoseconds::zero(), std::chrono::duration_cast<nanoseconds>(t1 - t0));
        metrics_.record_hop(elapsed, budget_);
        if (elapsed > std::chrono::milliseconds(30)) loop_.stall(t1);
        publisher_.meter_hop(report);
        const std::uint64_t buffered = input.buffered();
        loop_.input_fill_avg += 0.05 * (static_cast<double>(buffered) - loop_.input_fill_avg);
        // slow_trim reads this minimum to tell a standing backlog from a passing one.
        loop_.input_fill_min = std::min(loop_.input_fill_min, buffered);
        input_peak = std::max(input_peak, report.input_peak);
        output_peak = std::max(output_peak, report.output_peak);
        ++hops;
    }
    // A pass without hops would otherwise publish zero peaks.
    if (hops > 0) publisher_.publish_peaks(input_peak, output_peak);
    return hops;
}

}  // namespace audio_engine::worker
