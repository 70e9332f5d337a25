// Device loss and recovery on the processing thread: a lost device (or a
// stream error) closes the streams, carries their counters over and then
// reopens the devices at intervals, falling back to the system default
// after some attempts where allowed, until it succeeds or the time-out ends
// the engine. An input on a fallback goes back to the original as soon as
// that is listed again. The recovery is reported done once audio flows again. All of it is rare: it formats,
// takes locks and opens devices, and never runs beside the hops.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "audio_engine/devices.hpp"
#include "audio_engine/shared.hpp"
#include "audio_io/thread_handle.hpp"
#include "input_return.hpp"
#include "loop_state.hpp"

namespace audio_engine::worker {

struct RecoverySettings {
    std::chrono::nanoseconds timeout{};  // 0: a loss ends the engine
    std::chrono::nanoseconds interval{};
    std::uint32_t fallback_after_attempts = 3;
    bool input_fallback = true;
    bool output_fallback = false;
    // How often an input on a fallback looks for the original.
    std::chrono::milliseconds return_check = std::chrono::milliseconds(500);
};

class DeviceRecovery {
public:
    enum class Step { Waiting, Reopened, Failed };

    DeviceRecovery(devices::DeviceOpener& opener, LiveDevices& devices, LoopState& loop,
                   shared::Shared& shared, std::uint64_t hop, RecoverySettings settings);

    // Counts the stream errors seen so far as known (before the first pass).
    void accept_current_errors() noexcept;
    bool active() const noexcept { return recovering_.has_value(); }
    // Reopened, and the status still shows the recovery until the first
    // hop of the new devices: an opened stream that delivers nothing yet
    // has not recovered.
    bool awaiting_audio() const noexcept { return awaiting_audio_.has_value(); }
    // The first hop after a reopen ran: the recovery is reported done.
    void audio_flows_rare();
    // Once per pass while not recovering: true when a device was lost and
    // a recovery began, or the engine failed (see failed()).
    bool loss_began_rare();
    // Once per pass while not recovering: true when the input that a
    // fallback replaced came back and a reopen on it began.
    bool input_returned_rare();
    // While recovering: one reopen attempt when it is due, then a park of
    // at most 20 ms on `handle`. A reopen takes the new setup's target fill
    // into the loop state.
    Step step_rare(audio_io::ThreadHandle& handle);
    // Why the engine ended, once a check or step failed.
    std::optional<std::string> failure() const { return failure_; }

private:
    struct Recovering {
        std::string message;
        std::optional<std::string> last_error;
        Clock::time_point since;
        Clock::time_point next_attempt;
        std::uint32_t attempts = 0;
        bool input_lost = false;
        bool output_lost = false;
    };

    // Devices that reopened and have not delivered yet.
    struct Reopened {
        Clock::time_point since;  // of the loss
        std::string devices;      // the new device names, as the report gives them
        std::uint32_t attempts = 0;
        bool input_lost = false;
        bool output_lost = false;
        bool fallback_used = false;
        bool fallback_not_default = false;
    };

    void carry_and_close_rare();
    void reopened_rare(devices::Setup setup);

    devices::DeviceOpener& opener_;
    LiveDevices& devices_;
    LoopState& loop_;
    shared::Shared& shared_;
    std::uint64_t hop_;
    RecoverySettings settings_;
    std::optional<Recovering> recovering_;
    std::optional<Reopened> awaiting_audio_;
    std::optional<std::string> failure_;
    InputReturnWatch return_watch_;
    std::uint64_t input_errors_seen_ = 0;
    std::uint64_t output_errors_seen_ = 0;
};

}  // namespace audio_engine::worker
