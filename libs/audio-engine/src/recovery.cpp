/*
 * Moves the processing thread from a lost or returned device back to flowing audio.
 * loss_began_rare or input_returned_rare closes the streams and fills recovering_; step_rare then
 * tries to reopen at intervals until a setup opens or the time-out passes. reopened_rare installs
 * the new setup and trades recovering_ for awaiting_audio_, which audio_flows_rare clears at the
 * first hop. The shared status shows the recovery through both stages.
 */
#include "recovery.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <vlmx/log.hpp>

namespace audio_engine::worker {
namespace {

constexpr const char* kTarget = "audio_engine::worker";
constexpr auto relaxed = std::memory_order_relaxed;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

double seconds_between(Clock::time_point from, Clock::time_point to) {
    const double s = std::chrono::duration<double>(to - from).count();
    return s > 0.0 ? s : 0.0;
}

}  // namespace

DeviceRecovery::DeviceRecovery(devices::DeviceOpener& opener, LiveDevices& devices, LoopState& loop,
                               shared::Shared& shared, std::uint64_t hop, RecoverySettings settings)
    : opener_(opener),
      devices_(devices),
      loop_(loop),
      shared_(shared),
      hop_(hop),
      settings_(settings),
      return_watch_(opener, settings.return_check) {}

// loss_began_rare compares against these baselines, so they must be taken again whenever the stats
// objects change, as after a reopen.
void DeviceRecovery::accept_current_errors() noexcept {
    input_errors_seen_ = devices_.input_stats->errors.load(relaxed);
    output_errors_seen_ = devices_.output_stats->errors.load(relaxed);
}

bool DeviceRecovery::loss_began_rare() {
    const auto& in_stats = *devices_.input_stats;
    const auto& out_stats = *devices_.output_stats;
    const bool in_flag = in_stats.device_lost.load(relaxed);
    const bool out_flag = out_stats.device_lost.load(relaxed);
    const std::uint64_t in_errors = in_stats.errors.load(relaxed);
    const std::uint64_t out_errors = out_stats.errors.load(relaxed);
    // Errors above the baseline count as a loss even without the lost flag: with 2 seen and 5 now,
    // the side is lost and the message reports 3 errors.
    const bool in_lost = in_flag || in_errors > input_errors_seen_;
    const bool out_lost = out_flag || out_errors > output_errors_seen_;
    if (!in_lost && !out_lost) return false;
    std::string message;
    // The message names one cause, flags before error counts and input before output, while
    // in_lost and out_lost keep both sides for the recovery.
    if (in_flag) {
        message = "device loss: input device lost";
    } else if (out_flag) {
        message = "device loss: output device lost";
    } else if (in_errors > input_errors_seen_) {
        message = fmt::format("input stream reported {} error(s)", in_errors - input_errors_seen_);
    } else {
        message = fmt::format("output stream reported {} error(s)", out_errors - output_errors_seen_);
    }
    // Here nothing is closed and recovering_ stays empty, so after a true result the caller has to
    // look at failure() to tell an ended engine from a started recovery.
    if (settings_.timeout <= nanoseconds::zero() || !opener_.can_reopen()) {
        failure_ = std::move(message);
        return true;
    }
    vlmx::log::warn(kTarget, "{}; trying to recover the device", message);
    carry_and_close_rare();

    const auto current = shared_.current();
    const std::string in_name = current ? current->input_info.name : "unknown device";
    const std::string out_name = current ? current->output_info.name : "unknown device";
    std::string device = in_lost && out_lost ? fmt::format("{} / {}", in_name, out_name)
                         : in_lost           ? in_name
                                             : out_name;
    // A recovery that continues keeps its older start, so the time-out and the reported duration
    // count from the first loss.
    const auto now = Clock::now();
    // A loss before the reopened devices ever delivered continues that recovery.
    const auto since = awaiting_audio_ ? awaiting_audio_->since : now;
    awaiting_audio_.reset();
    shared_.set_recovery(shared::RecoveryInfo{std::move(device), since, 0, false});
    shared_.input_peak.store(0.0f, relaxed);
    shared_.output_peak.store(0.0f, relaxed);
    shared_.ducking_active.store(false, relaxed);
    shared_.speech_active.store(false, relaxed);
    // With next_attempt set to now, the first step tries to reopen without waiting an interval.
    recovering_.emplace(Recovering{std::move(message), std::nullopt, since, now, 0, in_lost, out_lost});
    return true;
}

bool DeviceRecovery::input_returned_rare() {
    // Taking the name also disarms the watch; reopened_rare arms it again if the new setup is
    // still a fallback.
    auto returned = return_watch_.take_returned();
    if (!returned) return false;
    std::string message = fmt::format("the input \"{}\" is back; leaving the fallback", *returned);
    vlmx::log::info(kTarget, "{}", message);
    carry_and_close_rare();
    const auto now = Clock::now();
    awaiting_audio_.reset();
    shared_.set_recovery(shared::RecoveryInfo{*returned, now, 0, false});
    shared_.input_peak.store(0.0f, relaxed);
    shared_.output_peak.store(0.0f, relaxed);
    shared_.ducking_active.store(false, relaxed);
    // Both streams were closed, but only the input is marked lost, so the final report speaks of
    // the input alone. Attempts start at 0 again, so the first ones ask for the original devices
    // only.
    recovering_.emplace(Recovering{std::move(message), std::nullopt, now, now, 0, true, false});
    return true;
}

void DeviceRecovery::carry_and_close_rare() {
    // Closed first, so that no callback counts after the carry. Until a
    // reopen the status adds the carried totals to these closed streams'
    // (zeroed) counters.
    devices_.streams.reset();
    // Has to run before adopt, which replaces these stats pointers and the output converter with
    // those of the new setup.
    shared_.carry_over(*devices_.input_stats, *devices_.output_stats, devices_.output.device_rate());
}

DeviceRecovery::Step DeviceRecovery::step_rare(audio_io::ThreadHandle& handle) {
    // Requires active(): recovering_ is dereferenced without a check.
    Recovering& rec = *recovering_;
    auto now = Clock::now();
    if (now >= rec.next_attempt) {
        rec.attempts += 1;
        // Counted from the start of this attempt, so if opening takes longer than the interval,
        // the next attempt is due at once.
        rec.next_attempt = now + settings_.interval;
        using devices::DevicePick;
        // With fallback_after_attempts at 3, attempts 1 to 3 accept the originals only and attempt
        // 4 is the first that may take a default.
        const bool late = rec.attempts > settings_.fallback_after_attempts;
        const DevicePick in_pick =
            late && settings_.input_fallback ? DevicePick::OriginalOrDefault : DevicePick::OriginalOnly;
        const DevicePick out_pick =
            late && settings_.output_fallback ? DevicePick::OriginalOrDefault : DevicePick::OriginalOnly;
        // The status mentions a fallback only for a side that was lost, although the picks apply
        // to both sides.
        const bool fallback = (rec.input_lost && in_pick == DevicePick::OriginalOrDefault) ||
                              (rec.output_lost && out_pick == DevicePick::OriginalOrDefault);
        auto setup = opener_.open(hop_, in_pick, out_pick);
        for (auto& note : opener_.take_notes()) {
            vlmx::log::warn(kTarget, "{}", note);
            shared_.add_warning(std::move(note));
        }
        std::optional<std::string> error;
        if (!setup) {
            // A setup without streams, as with simulated devices, has nothing to start and counts
            // as reopened.
            error = setup.error().message();
        } else if (setup->streams) {
            if (auto started = setup->streams->input.start(); !started) {
                error = fmt::format("cannot start input stream: {}", started.error().message());
            }
        }
        if (!error) {
            reopened_rare(std::move(*setup));
            return Step::Reopened;
        }
        vlmx::log::debug(kTarget, "recovery attempt {} failed: {}", rec.attempts, *error);
        rec.last_error = std::move(error);
        shared_.update_recovery(rec.attempts, fallback);
        // Opening may have taken long, so the clock is read again before the time-out check and
        // the park.
        now = Clock::now();
    }
    // Checked after the attempt, so one that is due when the time-out has just passed still gets
    // its chance to succeed.
    if (now - rec.since >= settings_.timeout) {
        shared_.set_recovery(std::nullopt);
        failure_ = fmt::format("{}; not recovered after {:.1f} s ({} attempt{}{})", rec.message,
                               seconds_between(rec.since, now), rec.attempts, rec.attempts == 1 ? "" : "s",
                               rec.last_error ? fmt::format(", last error: {}", *rec.last_error) : "");
        return Step::Failed;
    }
    const auto until_next = rec.next_attempt - now;
    // The cap keeps control returning to the caller: with 500 ms to go it parks 20 ms and reports
    // Waiting. An overdue attempt gives a negative time, which is raised to zero.
    handle.park_for(std::clamp(std::chrono::duration_cast<nanoseconds>(until_next), nanoseconds::zero(),
                               nanoseconds(milliseconds(20))));
    return Step::Waiting;
}

void DeviceRecovery::reopened_rare(devices::Setup setup) {
    // Moved out first, because the reset ends active() while the details are still needed for the
    // report.
    Recovering rec = std::move(*recovering_);
    recovering_.reset();
    // Everything read from setup, here and below, has to be taken before adopt moves it away.
    auto ready =
        std::make_shared<const devices::Ready>(devices::make_ready(setup, hop_, loop_.pipeline_latency));
    loop_.target_fill_ms = setup.target_fill_ms;
    const bool fallback = setup.fallback_used;
    const bool not_default = setup.input_fallback_not_default;
    const std::string in_name = setup.input_info.name;
    const std::string out_name = setup.output_info.name;
    devices_.adopt(std::move(setup), ready);
    accept_current_errors();
    // Starts the watch for the original after a fallback; otherwise it disarms it and drops a name
    // found earlier.
    return_watch_.arm(fallback);

    // Names the side that was lost, or both when both were.
    std::string devices = rec.input_lost && !rec.output_lost   ? in_name
                          : rec.output_lost && !rec.input_lost ? out_name
                                                               : fmt::format("{} / {}", in_name, out_name);
    vlmx::log::debug(kTarget, "devices reopened after {} attempt(s); waiting for audio", rec.attempts);
    shared_.set_current(std::move(ready));
    awaiting_audio_ = Reopened{.since = rec.since,
                               .devices = std::move(devices),
                               .attempts = rec.attempts,
                               .input_lost = rec.input_lost,
                               .output_lost = rec.output_lost,
                               .fallback_used = fallback,
                               .fallback_not_default = not_default};
}

void DeviceRecovery::audio_flows_rare() {
    // Does nothing unless a reopen is waiting for its first hop, so repeated calls report once.
    if (!awaiting_audio_) return;
    const Reopened rec = std::move(*awaiting_audio_);
    awaiting_audio_.reset();
    const double seconds = seconds_between(rec.since, Clock::now());
    std::string message;
    if (rec.input_lost && !rec.output_lost) {
        message = fmt::format("input device recovered after {:.1f} s (now: {})", seconds, rec.devices);
    } else if (rec.output_lost && !rec.input_lost) {
        message = fmt::format("output device recovered after {:.1f} s (now: {})", seconds, rec.devices);
    } else {
        message =
            fmt::format("input and output devices recovered after {:.1f} s (now: {})", seconds, rec.devices);
    }
    // Tested before fallback_used, so that the more specific text wins when both are set.
    if (rec.fallback_not_default) {
        message +=
            "; the original device did not come back and the system default is Vellumix's own device, using "
            "another microphone";
    } else if (rec.fallback_used) {
        message += "; the original device did not come back, using the system default";
    }
    vlmx::log::info(kTarget, "{} ({} attempt(s))", message, rec.attempts);
    // Counted here and not at the reopen, so devices that opened but delivered nothing do not
    // count as a recovery.
    shared_.recoveries.fetch_add(1, relaxed);
    shared_.set_recovery(std::nullopt);
    shared_.add_warning(std::move(message));
}

}  // namespace audio_engine::worker
