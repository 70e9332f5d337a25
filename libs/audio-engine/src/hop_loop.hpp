// The only per-hop code of the processing thread: takes each whole hop of
// the microphone, runs the voice chain on it, feeds the recorder tap and the
// output, and times and meters it. Up to kMaxHopsPerPass hops per pass, so
// that control messages and the fill policy get their turn after a stall.
// Takes no lock and allocates nothing; the chain's own faults are the only
// exceptions that can leave it (the thread body contains them).
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>
#include "audio_engine/room/dsp.hpp"

#include "audio_core/pipeline.hpp"
#include "audio_engine/recording.hpp"
#include "audio_engine/ref_feed.hpp"
#include "diagnostics/metrics.hpp"
#include "input_backlog.hpp"
#include "loop_state.hpp"
#include "status_publisher.hpp"

namespace audio_engine::worker {

class HopLoop {
public:
    static constexpr std::size_t kMaxHopsPerPass = 16;

    HopLoop(audio_core::pipeline::Pipeline& pipeline, LiveDevices& devices, LoopState& loop,
            InputBacklog& backlog, StatusPublisher& publisher, diagnostics::Metrics& metrics,
            std::uint64_t hop, ref_feed::ReferenceFeed* reference = nullptr,
            room::dsp::RoomDsp* room = nullptr);

    // Runs the hops that are ready; answers how many ran.
    std::size_t run(recording::RecordTap* tap);

private:
    // Until the output device takes its first samples, the ring holds one
    // frame above its target and later hops are left out: they could only
    // come out late, as a backlog to trim.
    bool output_waits_full() const noexcept;
    // The system echo reference of this hop, made when the engine has one.
    std::span<const float> next_reference(std::chrono::steady_clock::time_point now);

    audio_core::pipeline::Pipeline& pipeline_;
    LiveDevices& devices_;
    LoopState& loop_;
    InputBacklog& backlog_;
    StatusPublisher& publisher_;
    diagnostics::Metrics& metrics_;
    std::vector<float> in_hop_;
    std::vector<float> out_hop_;
    std::vector<float> ref_hop_;          // silence, while no reference is wanted or there
    ref_feed::ReferenceFeed* reference_;  // none for an engine without the echo reference
    room::dsp::RoomDsp* room_;            // none outside a room
    std::vector<float> room_hop_;         // a room's output towards the call
    std::uint64_t hop_;
    std::chrono::nanoseconds budget_;
};

}  // namespace audio_engine::worker
