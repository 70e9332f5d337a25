// The processing thread's control of the output ring's target fill while
// the engine runs: it trims a ring that stayed far above its target after a
// stall, raises the target after underruns in steady state and when the
// device's callbacks are longer than the target allows, and lowers it again
// once long callbacks stop. Runs once per pass, never per hop; the warnings
// it gives (formatting and a lock) are rare and named so.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "audio_engine/shared.hpp"
#include "loop_state.hpp"

namespace audio_engine::worker {

class FillPolicy {
public:
    FillPolicy(LiveDevices& devices, LoopState& loop, shared::Shared& shared);

    // At the start and after a reopen: the setup's target is the new base.
    void restart(Clock::time_point now) noexcept;
    // Device counters restarted from zero (a device loss).
    void forget_trims() noexcept { trims_seen_ = 0; }
    // Every pass, before the hops: watches a ring far above its target.
    void watch_far_above();
    // Every pass, after the hops: raises the target after an underrun in
    // steady state.
    void raise_after_underrun(bool underran, Clock::time_point now);
    // Every pass, after publishing: the callback-length rule and the
    // lowering window.
    void watch_callbacks(Clock::time_point now);
    // Takes the converter's target as the current one and publishes it.
    void take_new_target() noexcept;
    // The input's clock is off: its warning covers the trims that follow,
    // so the trim warning is taken back and not given later.
    void trims_explained_by_clock_rare();

private:
    void callback_rule();
    void lower_after_quiet_window(Clock::time_point now);
    void warn_trim_once_rare();
    void warn_long_callback_rare(std::uint32_t frames);
    void note_rare(std::string text);

    LiveDevices& devices_;
    LoopState& loop_;
    shared::Shared& shared_;
    Clock::time_point far_check_at_;
    Clock::time_point lower_check_at_;
    std::optional<Clock::time_point> raised_at_;
    std::optional<Clock::time_point> underrun_at_;
    std::uint64_t trims_seen_ = 0;
    std::uint32_t max_cb_frames_ = 0;
    std::uint32_t period_max_cb_frames_ = 0;
    double far_above_ms_ = 0.0;
    float base_target_ms_ = 0.0f;
    float raised_target_ms_ = 0.0f;
    std::string trim_warning_;
    bool trim_warned_ = false;
};

}  // namespace audio_engine::worker
