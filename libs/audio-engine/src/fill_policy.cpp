/*
 * Steers how much audio the output ring should hold, trading latency against underruns. Each pass
 * compares the ring's fill, the underrun result and the device's callback length with the current
 * target, then asks the converter to trim, raise or lower. After a successful raise or lowering,
 * take_new_target copies the converter's value into the loop state and the shared status, so later
 * decisions start from what was really set. Restart must run after the setup has stored its target
 * in the loop state, because that value becomes the base that lowering never goes below.
 */
#include "fill_policy.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <vlmx/log.hpp>

namespace audio_engine::worker {
namespace {

using audio_io::output_converter::StartupState;

constexpr const char* kTarget = "audio_engine::worker";
constexpr double kCallbackMarginMs = 3.0;
constexpr double kMaxTargetMs = 60.0;
constexpr double kLowerWindowSeconds = 5.0;
// A stall this recent explains a ring far above its target: the backlog it
// left reaches the ring within a few passes, the trim within a few hundred ms.
constexpr auto kStallMemory = std::chrono::seconds(1);

// Clamped at zero, so a time point later than the current one cannot give a negative step.
double ms_between(Clock::time_point from, Clock::time_point to) {
    const double ms = std::chrono::duration<double, std::milli>(to - from).count();
    return ms > 0.0 ? ms : 0.0;
}

// The target a callback of `cb_ms` asks for.
double target_for_callback(double cb_ms) {
    // A 10 ms callback asks for 13 ms, a 1 ms callback gets the 5 ms minimum, and an 80 ms
    // callback is held at 60 ms.
    return std::min(std::max(cb_ms + kCallbackMarginMs, 5.0), kMaxTargetMs);
}

}  // namespace

FillPolicy::FillPolicy(LiveDevices& devices, LoopState& loop, shared::Shared& shared)
    : devices_(devices), loop_(loop), shared_(shared) {}

// The trim warning flag is left alone here, so a reopen does not bring a second trim warning.
void FillPolicy::restart(Clock::time_point now) noexcept {
    far_check_at_ = lower_check_at_ = now;
    max_cb_frames_ = period_max_cb_frames_ = 0;
    trims_seen_ = 0;
    base_target_ms_ = loop_.target_fill_ms;
}

void FillPolicy::take_new_target() noexcept {
    auto& output = devices_.output;
    loop_.target_fill_ms = static_cast<float>(devices_.output_ms(static_cast<double>(output.target_fill())));
    shared_.target_fill_ms.store(loop_.target_fill_ms, std::memory_order_relaxed);
    shared_.output_latency.publish(output.latency_samples());
    // The running average jumps to the new target; otherwise it would creep there over many hops
    // and show the old level meanwhile.
    loop_.output_fill_avg = static_cast<double>(output.target_fill());
}

void FillPolicy::note_rare(std::string text) {
    vlmx::log::warn(kTarget, "{}", text);
    shared_.add_warning(std::move(text));
}

void FillPolicy::warn_trim_once_rare() {
    if (trim_warned_) return;
    trim_warned_ = true;
    const auto& output = devices_.output;
    // Only a thread that ran late itself stalled; otherwise the device did
    // not take what it was given (a sink that starts draining late).
    const bool stalled = loop_.stalled_at && Clock::now() - *loop_.stalled_at < kStallMemory;
    // The exact text is kept in a member because trims_explained_by_clock_rare needs it to
    // withdraw this warning.
    trim_warning_ = fmt::format(
        "output ring stayed far above its {:.1f} ms target for over {:.0f} ms ({}); {:.0f} ms of audio was "
        "dropped once to restore it. Later trims are only counted in EngineStatus::output_fill_trims",
        devices_.output_ms(static_cast<double>(output.target_fill())), 100.0,
        stalled ? "the processing thread stalled and caught up"
                : "the output device did not take its audio in time",
        devices_.output_ms(
            static_cast<double>(devices_.output_stats->trimmed_samples.load(std::memory_order_relaxed))));
    note_rare(trim_warning_);
}

void FillPolicy::trims_explained_by_clock_rare() {
    // Setting the flag also silences a trim warning not yet given; in that case the stored text is
    // empty and there is nothing to remove.
    trim_warned_ = true;
    if (!trim_warning_.empty()) shared_.remove_warning(trim_warning_);
}

void FillPolicy::watch_far_above() {
    auto& output = devices_.output;
    const std::uint64_t trims = devices_.output_stats->fill_trims.load(std::memory_order_relaxed);
    // Works on a counter that only grows. When the device counters restart at zero, trims_seen_
    // must be reset too, or new trims go unnoticed until they pass the old count.
    if (trims > trims_seen_) {
        trims_seen_ = trims;
        warn_trim_once_rare();
    }
    const auto now = Clock::now();
    const double dt = ms_between(far_check_at_, now);
    far_check_at_ = now;
    const std::size_t fill = output.fill();
    // The sizes are unsigned, so a fill below the target must be caught before subtracting or it
    // would wrap to a huge excess.
    const std::size_t excess = fill > output.target_fill() ? fill - output.target_fill() : 0;
    const bool counts = excess > output.trim_threshold();
    const double excess_ms = devices_.output_ms(static_cast<double>(excess));
    if (output.startup_state() == StartupState::Measuring && excess_ms >= 60.0) output.end_measurement();
    // Before the device has started, a full ring is the converter's start-up
    // fill, not a stall: it settles that itself.
    const bool settling = output.startup_state() != StartupState::Running;
    // A trim that is still pending blocks a second request for the same excess.
    if (output.pending_skip() == 0 && !output.trim_requested() && counts && !settling) {
        // One late pass adds at most 200 ms. With passes 10 ms apart, ten passes above the
        // threshold reach the 100 ms that requests a trim; an excess of 60 ms does so at once.
        far_above_ms_ += std::min(dt, 200.0);
        if (excess_ms >= 60.0 || far_above_ms_ >= 100.0) {
            output.request_trim();
            far_above_ms_ = 0.0;
        }
    } else {
        // Time above drains at half speed instead of resetting, so a fill that hovers around the
        // threshold still adds up: 80 ms above, then 40 ms below, leaves 60 ms.
        far_above_ms_ = std::max(far_above_ms_ - 0.5 * dt, 0.0);
    }
}

void FillPolicy::watch_callbacks(Clock::time_point now) {
    // Runs first because it records the window's longest callback, which the lowering step then
    // consumes.
    callback_rule();
    lower_after_quiet_window(now);
}

void FillPolicy::raise_after_underrun(bool underran, Clock::time_point now) {
    if (!underran) {
        // Only drops the floor that earlier underruns set, after 120 s without another; the target
        // itself comes down later in lower_after_quiet_window.
        if (!underrun_at_ || now - *underrun_at_ >= std::chrono::seconds(120)) raised_target_ms_ = 0.0f;
        return;
    }
    // Recorded even when the checks below refuse a raise, so every underrun restarts the 120 s
    // wait.
    underrun_at_ = now;
    const bool settled = devices_.output_stats->callbacks.load(std::memory_order_relaxed) >= 400;
    const bool calm = !loop_.disturbed_at || now - *loop_.disturbed_at >= std::chrono::seconds(1);
    const bool spaced = !raised_at_ || now - *raised_at_ >= std::chrono::seconds(2);
    if (!settled || !calm || !spaced) return;
    const float old = loop_.target_fill_ms;
    // Steps of 2 ms, at most 12 ms above the base. From a base of 13 ms, repeated underruns give
    // 15, 17 and so on up to 25 ms, where the next check returns without a change.
    const float want = std::min({old + 2.0f, base_target_ms_ + 12.0f, static_cast<float>(kMaxTargetMs)});
    if (want <= old + 0.05f) return;
    if (auto raised = devices_.output.raise_target_fill_ms(want); raised) {
        take_new_target();
        raised_target_ms_ = loop_.target_fill_ms;
        raised_at_ = now;
        vlmx::log::info(kTarget,
                        "output underran in steady state: target fill raised from {:.1f} ms to {:.1f} ms",
                        old, loop_.target_fill_ms);
    }
}

void FillPolicy::callback_rule() {
    if (devices_.output_stats->callbacks.load(std::memory_order_relaxed) <= 19) return;
    const std::uint32_t last = devices_.output_stats->last_callback_frames.load(std::memory_order_relaxed);
    // Only a new longest callback is judged, so a steady length warns once and not on every pass.
    if (last > max_cb_frames_) {
        max_cb_frames_ = last;
        // A 13 ms target accepts callbacks up to 10.05 ms; the 0.05 absorbs rounding.
        if (devices_.output_ms(last) > loop_.target_fill_ms - kCallbackMarginMs + 0.05)
            warn_long_callback_rare(last);
    }
    period_max_cb_frames_ = std::max(period_max_cb_frames_, last);
}

void FillPolicy::warn_long_callback_rare(std::uint32_t frames) {
    const double cb_ms = devices_.output_ms(frames);
    const double old = loop_.target_fill_ms;
    const double want = target_for_callback(cb_ms);
    // A device whose callbacks are longer than the buffer asked for sets its
    // own floor (pipewire-pulse serves no fewer than 256 frames): a smaller
    // request cannot help, so the warnings say what happened instead.
    const std::uint32_t asked = devices_.ready ? devices_.ready->output_buffer_frames : 0;
    // Stays false when no buffer size is known or asked for, since there is then nothing to
    // compare the callback with.
    const bool device_floor = asked > 0 && frames > asked;
    const std::string floor_note =
        fmt::format("The output device delivers callbacks longer than the {} frames asked for", asked);
    // The caller has already found callback plus margin above the target, so this holds only when
    // the 60 ms cap cuts the wanted value.
    if (want <= old + 0.05) {
        note_rare(fmt::format(
            "output device callback ({} frames, {:.1f} ms) is longer than the {:.0f} ms the output target "
            "fill "
            "may be raised to (now {:.1f} ms); expect underruns. {}",
            frames, cb_ms, kMaxTargetMs, old, device_floor ? floor_note : "Request a smaller buffer"));
        return;
    }
    auto raised = devices_.output.raise_target_fill_ms(static_cast<float>(want));
    if (!raised) {
        note_rare(fmt::format(
            "output device callback ({} frames, {:.1f} ms) exceeds the output target fill ({:.1f} ms) minus "
            "the "
            "{:.0f} ms margin and the target fill cannot be raised to {:.1f} ms ({}); expect underruns. {}",
            frames, cb_ms, old, kCallbackMarginMs, want, raised.error().message(),
            device_floor ? "Increase output_ring_ms"
                         : "Increase output_ring_ms or request a smaller buffer"));
        return;
    }
    // Overwrites the loop's target, which is why the old value was copied earlier for the message.
    take_new_target();
    note_rare(fmt::format(
        "output device callback ({} frames, {:.1f} ms) exceeds the output target fill ({:.1f} ms) minus the "
        "{:.0f} ms margin; target fill raised to {:.1f} ms (+{:.1f} ms latency, {:.1f} ms of silence "
        "inserted "
        "once). {}",
        frames, cb_ms, old, kCallbackMarginMs, loop_.target_fill_ms, loop_.target_fill_ms - old,
        devices_.output_ms(static_cast<double>(*raised)),
        device_floor ? floor_note : "Request a smaller buffer to avoid the extra latency"));
}

void FillPolicy::lower_after_quiet_window(Clock::time_point now) {
    if (now - lower_check_at_ < std::chrono::duration<double>(kLowerWindowSeconds)) return;
    // Takes the window's longest callback and clears it in one step, so the next 5 s are judged on
    // their own.
    const std::uint32_t frames = std::exchange(period_max_cb_frames_, 0);
    lower_check_at_ = now;
    // No callback length was recorded in this window, which is no evidence that a smaller target
    // would do.
    if (frames == 0) return;
    // The highest of three floors wins: the callback's need, the setup's base and the level
    // underruns asked for. With a 23 ms target, a 10 ms longest callback, a base of 8 ms and no
    // underrun floor, this gives 13 ms.
    const float desired = std::max({static_cast<float>(target_for_callback(devices_.output_ms(frames))),
                                    base_target_ms_, raised_target_ms_});
    // A gain of 2 ms or less is not taken, which keeps the target from moving back and forth over
    // small differences.
    if (desired + 2.0f >= loop_.target_fill_ms) return;
    const float old = loop_.target_fill_ms;
    if (auto lowered = devices_.output.lower_target_fill_ms(desired); lowered && *lowered) {
        take_new_target();
        // Forgets the earlier, longer peak. Otherwise a return of those long callbacks would not
        // count as a new maximum and the target would not be raised again.
        max_cb_frames_ = frames;
        vlmx::log::info(
            kTarget, "output target fill lowered from {:.1f} ms to {:.1f} ms (no long callback for {:.0f} s)",
            old, loop_.target_fill_ms, kLowerWindowSeconds);
    }
}

}  // namespace audio_engine::worker
