// The room's work on the processing thread, once per 10 ms hop around the
// voice pipeline: on a host the meeting playback, the members' microphones
// and the room's output towards the call; on a member the host's playback as
// echo reference and the member's microphone towards the host. Everything is
// built by control::build; a hop never locks, allocates or blocks.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "audio_core/pipeline.hpp"
#include "audio_engine/room/resample.hpp"
#include "audio_engine/room/route_seam.hpp"
#include "audio_engine/room/telemetry.hpp"
#include "room/host.hpp"
#include "room/member.hpp"
#include "room/runtime.hpp"
#include "vlmx/spsc_ring.hpp"

namespace audio_engine::room::dsp {

using Pipeline = audio_core::pipeline::Pipeline;
using HopReport = audio_core::pipeline::HopReport;
using TelemetryRing = vlmx::SpscRing<DspTelemetry>;

inline constexpr std::size_t kEngineHop = 480;

// Echo cancellers for a host's playback remover: a control thread builds a
// fresh one before each mode switch (building allocates), the processing
// thread swaps it in and sends the replaced one back to be freed there.
class CancellerExchange {
public:
    using Canceller = echo_cancellation::canceller::EchoCanceller;
    CancellerExchange() = default;
    CancellerExchange(const CancellerExchange&) = delete;
    CancellerExchange& operator=(const CancellerExchange&) = delete;
    ~CancellerExchange();

    // Control thread: frees what came back and offers a fresh canceller.
    void offer(std::uint32_t sample_rate);
    // Processing thread: the fresh canceller, if one is there.
    Canceller* take() noexcept;
    // Processing thread: hands a replaced canceller back (kept and retried
    // when the ring is full).
    void give_back(Canceller* spent) noexcept;

private:
    void free_returned();

    vlmx::SpscRing<Canceller*> fresh_{4};
    vlmx::SpscRing<Canceller*> spent_{4};
    Canceller* unreturned_ = nullptr;  // processing thread
};

// Shared between the control side and the processing thread.
struct DspShared {
    std::shared_ptr<std::atomic<bool>> raw_mic_busy;
    std::atomic<std::uint8_t> mode{1};  // wire value 1 or 2, written by set_mode
    CancellerExchange cancellers;

    static std::shared_ptr<DspShared> create(std::uint8_t wire_mode,
                                             std::shared_ptr<std::atomic<bool>> raw_mic_busy);
};

// The control side's end of the telemetry ring and the newest record read from it.
struct SnapInbox {
    std::shared_ptr<TelemetryRing> ring;
    DspTelemetry latest;

    void drain() {
        while (ring->pop_one(item_)) latest = item_;
    }

private:
    DspTelemetry item_;
};

class HostDsp {
public:
    static std::expected<std::unique_ptr<HostDsp>, std::string> create(::room::host::HostCore core,
                                                                       ::room::runtime::HostAudioPort port,
                                                                       std::uint32_t rate, float lead_ms,
                                                                       std::unique_ptr<RouteFeedPort> feed);

    HopReport hop(Pipeline& pipeline, std::optional<std::span<const float>> reference,
                  std::span<const float> input, std::span<float> processed, std::span<float> output,
                  std::uint64_t now_us, bool raw_mic_busy, DspShared& shared);
    HostTelemetryRecord telemetry(const Pipeline& pipeline) const;

    ::room::host::HostCore& core() { return core_; }
    const ::room::runtime::HostAudioPort& port() const { return port_; }

private:
    HostDsp(::room::host::HostCore core, ::room::runtime::HostAudioPort port, float lead_ms,
            std::unique_ptr<RouteFeedPort> feed)
        : core_(std::move(core)), port_(std::move(port)), feed_(std::move(feed)), lead_ms_(lead_ms) {}
    void follow_mode(DspShared& shared);

    ::room::host::HostCore core_;
    ::room::runtime::HostAudioPort port_;
    std::unique_ptr<RouteFeedPort> feed_;  // none: the route could not be started
    std::uint32_t rate_ = 16000;
    float lead_ms_;
    bool raw_mic_busy_ = false;
    std::vector<float> playback_, playback_out_, silent_;                              // 480 each
    std::vector<float> playback_r_, playback_out_r_, raw_r_, processed_r_, output_r_;  // F each
    std::optional<resample::FrameConv> to_room_playback_, to_room_raw_, to_room_processed_;
    std::optional<resample::FrameConv> from_room_playback_, from_room_output_;
    ::room::runtime::HostOutgoing outgoing_;  // scratch: messages are large
};

class MemberDsp {
public:
    static std::expected<std::unique_ptr<MemberDsp>, std::string> create(
        ::room::member::MemberCore core, ::room::runtime::MemberAudioPort port, std::uint32_t rate,
        std::uint8_t mode, float echo_delay_ms);

    HopReport hop(Pipeline& pipeline, std::span<const float> input, std::span<float> processed,
                  std::span<float> output, std::uint64_t now_us, bool raw_mic_busy);
    MemberTelemetryRecord telemetry(const Pipeline& pipeline) const;
    // After a device reopen: the echo delay is applied again at the next hop.
    void forget_applied_delay() {
        extra_delay_ = 0;
        delay_applied_.reset();
    }

    ::room::member::MemberCore& core() { return core_; }
    std::uint8_t mode() const { return mode_; }
    std::uint64_t echo_delay() const { return echo_delay_; }

private:
    MemberDsp(::room::member::MemberCore core, ::room::runtime::MemberAudioPort port)
        : core_(std::move(core)), port_(std::move(port)) {}

    ::room::member::MemberCore core_;
    ::room::runtime::MemberAudioPort port_;
    std::optional<std::uint64_t> delay_applied_;
    std::vector<float> playback_r_, reference_, raw_r_, processed_r_, output_r_;
    std::optional<resample::FrameConv> to_room_raw_, to_room_processed_, from_room_playback_,
        from_room_output_;
    std::uint64_t echo_delay_ = 0;
    std::uint64_t extra_delay_ = 0;
    std::uint8_t mode_ = 1;
    bool raw_mic_busy_ = false;
};

// Owned by the processing thread from the engine's launch to its end.
class RoomDsp {
public:
    using Side = std::variant<std::unique_ptr<HostDsp>, std::unique_ptr<MemberDsp>>;

    RoomDsp(Side side, std::chrono::steady_clock::time_point started, std::shared_ptr<DspShared> shared,
            std::shared_ptr<TelemetryRing> telemetry)
        : side_(std::move(side)),
          started_(started),
          shared_(std::move(shared)),
          telemetry_(std::move(telemetry)) {}

    // Runs the pipeline inside the room's work; every slice is one 480-sample hop.
    HopReport process_hop(Pipeline& pipeline, std::optional<std::span<const float>> reference,
                          std::span<const float> input, std::span<float> processed, std::span<float> output);

    // The engine passes the system echo reference only to a host in singleAudio.
    bool wants_system_reference() const;
    MemberDsp* member() {
        auto* m = std::get_if<std::unique_ptr<MemberDsp>>(&side_);
        return m ? m->get() : nullptr;
    }
    HostDsp* host() {
        auto* h = std::get_if<std::unique_ptr<HostDsp>>(&side_);
        return h ? h->get() : nullptr;
    }

private:
    void publish(const Pipeline& pipeline);

    Side side_;
    std::chrono::steady_clock::time_point started_;
    std::shared_ptr<DspShared> shared_;
    std::shared_ptr<TelemetryRing> telemetry_;
    std::uint32_t hops_ = 0;
    DspTelemetry record_;  // scratch: records are large
};

// The pipeline's echo statistics while its echo stage runs, else zeros.
echo_cancellation::canceller::EchoStats running_echo_stats(const Pipeline& pipeline);

}  // namespace audio_engine::room::dsp
