#include "worker.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <vlmx/log.hpp>
#include <vlmx/thread_name.hpp>

#include "audio_engine/realtime.hpp"

namespace audio_engine::worker {

bool ReadyChannel::send(ReadyReport report) {
    std::lock_guard lock(mutex_);
    if (receiver_gone_) return false;
    report_.emplace(std::move(report));
    cv_.notify_all();
    return true;
}

void ReadyChannel::close_sender() {
    std::lock_guard lock(mutex_);
    sender_gone_ = true;
    cv_.notify_all();
}

std::optional<ReadyReport> ReadyChannel::receive_for(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return report_.has_value() || sender_gone_; });
    receiver_gone_ = true;
    if (!report_) return std::nullopt;
    std::optional<ReadyReport> out = std::move(report_);
    report_.reset();
    return out;
}

namespace {

using audio_core::pipeline::HopReport;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr const char* kTarget = "audio_engine::worker";
constexpr std::size_t kMaxHopsPerPass = 16;
constexpr std::size_t kAckReserve = 5;
constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

double ms_between(Clock::time_point from, Clock::time_point to) {
    const double ms = std::chrono::duration<double, std::milli>(to - from).count();
    return ms > 0.0 ? ms : 0.0;
}

double seconds_since(Clock::time_point from, Clock::time_point to) { return ms_between(from, to) / 1000.0; }

// A callback length for the latency figures: the rounded average when there
// is one, else the last callback, else the device's buffer.
double callback_frames(double avg, std::uint32_t last, std::uint32_t buffer) {
    if (avg >= 1.0) return std::round(avg);
    if (last > 0) return last;
    return buffer;
}

struct Recovering {
    std::string message;
    std::optional<std::string> last_error;
    Clock::time_point since;
    Clock::time_point next_attempt;
    std::uint32_t attempts = 0;
    bool input_lost = false;
    bool output_lost = false;
};

enum class StepResult { Continue, Stop, Failed };

class Worker {
public:
    Worker(WorkerStart& start, devices::Setup setup, std::shared_ptr<const devices::Ready> ready)
        : pipeline_(start.pipeline),
          opener_(*start.opener),
          input_(std::move(setup.input)),
          output_(std::move(setup.output)),
          streams_(std::move(setup.streams)),
          messages_(*start.messages),
          acks_(*start.acks),
          shared_(*start.shared),
          metrics_(*start.metrics),
          ready_(std::move(ready)),
          hop_(start.hop),
          pipeline_latency_(start.pipeline_latency),
          recovery_timeout_(start.recovery_timeout),
          recovery_interval_(start.recovery_interval),
          fallback_after_attempts_(start.fallback_after_attempts),
          input_fallback_(start.input_fallback),
          output_fallback_(start.output_fallback),
          input_backlog_max_ms_(start.input_backlog_max_ms),
          input_backlog_keep_ms_(start.input_backlog_keep_ms),
          target_fill_ms_(setup.target_fill_ms) {
        input_stats_ = input_.stats();
        output_stats_ = output_.stats();
        update_backlog_limit();
        // Taken before the launcher hears of the devices, so that no stream
        // error can fall between the report and the first pass.
        input_errors_seen_ = input_stats_->errors.load(std::memory_order_relaxed);
        output_errors_seen_ = output_stats_->errors.load(std::memory_order_relaxed);
    }

    // Runs the loop and hands back what the control side must free; answers
    // the loop's error text, if any.
    std::optional<std::string> run(const std::shared_ptr<audio_io::ThreadHandle>& handle) {
        handle_ = handle;
        input_stats_->processing_thread.set(handle);
        in_hop_.assign(hop_, 0.0f);
        out_hop_.assign(hop_, 0.0f);
        ref_hop_.assign(hop_, 0.0f);
        budget_ = std::chrono::duration_cast<nanoseconds>(
            std::chrono::duration<double>(static_cast<double>(hop_) / 48000.0));
        const auto now = Clock::now();
        started_at_ = slow_trim_at_ = far_check_at_ = lower_check_at_ = now;
        output_fill_avg_ = static_cast<double>(output_.target_fill());
        base_target_ms_ = target_fill_ms_;
        output_started_ = !streams_.has_value();

        std::optional<std::string> failure = run_loop();

        if (tap_) retire_tap(std::move(tap_));
        move_retired();
        streams_.reset();
        shared_.set_recovery(std::nullopt);
        return failure;
    }

private:
    // ---- the pass loop ----------------------------------------------------

    std::optional<std::string> run_loop() {
        for (;;) {
            if (shared_.stop.load(std::memory_order_acquire)) return std::nullopt;
            if (drain_messages()) return std::nullopt;

            if (recovering_) {
                const StepResult r = recovery_step();
                move_retired();
                if (r == StepResult::Failed) return failure_text_;
                continue;
            }

            if (auto lost = check_loss()) {
                if (*lost == StepResult::Failed) return failure_text_;
                continue;
            }

            auto now = Clock::now();
            if (parked_at_) {
                if (now - *parked_at_ > milliseconds(40)) disturb(now);
                parked_at_.reset();
            }
            trim_input_backlog();
            watch_far_above();
            shared_.passes.fetch_add(1, std::memory_order_relaxed);

            const std::size_t hops = run_hops();

            now = Clock::now();
            slow_trim(now);
            drain_disturbance();
            if (!output_started_ && (hops > 0 || now - started_at_ >= milliseconds(250))) {
                output_started_ = true;
                if (streams_) {
                    if (auto started = streams_->output.start(); !started) {
                        return fmt::format("cannot start output stream: {}", started.error().message());
                    }
                }
            }
            move_retired();
            pipeline_latency_ = pipeline_.dry_delay_samples() + pipeline_.limiter_lookahead();
            const bool underran = count_into_metrics();
            raise_after_underrun(underran, now);
            publish();
            callback_rule(now);
            if (hops < kMaxHopsPerPass) {
                parked_at_ = Clock::now();
                handle_->park_for(input_stats_->processing_thread.get() ? milliseconds(10) : milliseconds(1));
            }
        }
    }

    // Answers true when a Shutdown message ends the loop.
    bool drain_messages() {
        using namespace message;
        while (EngineMsg* front = messages_.front()) {
            if (std::holds_alternative<PutLayer>(front->body)) {
                auto& mixer = pipeline_.mixer();
                if (mixer.retire_load() >= mixer.retired_limit())
                    return false;  // wait for the queue to drain
            }
            if (std::holds_alternative<Shutdown>(front->body)) return true;
            std::optional<EngineMsg> msg = messages_.pop();
            auto& body = msg->body;
            if (auto* control = std::get_if<Control>(&body)) {
                pipeline_.apply(control->change);
            } else if (auto* start = std::get_if<StartRecording>(&body)) {
                auto old = std::exchange(tap_, std::move(start->tap));
                if (old) retire_tap(std::move(old));
            } else if (std::holds_alternative<StopRecording>(body)) {
                retire_tap(std::exchange(tap_, nullptr));
            } else if (auto* put = std::get_if<PutLayer>(&body)) {
                auto result = pipeline_.mixer().put_layer(
                    put->slot, audio_mixer::MixerLayer{std::move(put->name), std::move(put->source),
                                                       put->gain, put->muted});
                if (!result) {
                    // Hand a refused layer back for freeing rather than free it here.
                    Ack ack{LayerAck{std::move(result.error().layer.name),
                                     std::move(result.error().layer.source)}};
                    acks_.push(ack);
                }
            } else if (auto* remove = std::get_if<RemoveLayer>(&body)) {
                pipeline_.mixer().remove_layer(remove->slot);
            }
        }
        return false;
    }

    void retire_tap(std::unique_ptr<recording::RecordTap> tap) {
        if (tap) {
            tap_dropped_ += tap->dropped();
            metrics_.recorder_dropped_samples.store(tap_dropped_, std::memory_order_relaxed);
        }
        if (acks_.free_slots() > 0) {
            message::Ack ack{message::TapAck{std::move(tap)}};
            acks_.push(ack);
        }
        // Otherwise the tap is freed here: the ring is full.
    }

    void move_retired() {
        auto& mixer = pipeline_.mixer();
        while (mixer.retired_count() > 0 && acks_.free_slots() >= kAckReserve) {
            auto retired = mixer.take_retired();
            if (!retired) break;
            message::Ack ack{message::LayerAck{std::move(retired->name), std::move(retired->source)}};
            acks_.push(ack);
        }
    }

    // ---- hops -------------------------------------------------------------

    std::size_t run_hops() {
        float input_peak = 0.0f, output_peak = 0.0f;
        std::size_t hops = 0;
        for (std::size_t i = 0; i < kMaxHopsPerPass; ++i) {
            if (i > 0) trim_input_backlog();
            if (!input_.next_frame(in_hop_)) break;
            const auto t0 = Clock::now();
            // No echo stage is built into the chain, so its reference stays silent.
            const HopReport report = pipeline_.process_with_reference(in_hop_, ref_hop_, out_hop_);
            if (tap_) tap_->push(in_hop_, out_hop_);
            output_fill_avg_ += 0.02 * (static_cast<double>(output_.fill()) - output_fill_avg_);
            output_.push_frame(out_hop_);
            const auto t1 = Clock::now();
            const nanoseconds elapsed =
                std::max(nanoseconds::zero(), std::chrono::duration_cast<nanoseconds>(t1 - t0));
            metrics_.record_hop(elapsed, budget_);
            if (elapsed > milliseconds(30)) disturb(t1);
            meter(report);
            const double fill = static_cast<double>(input_.buffered());
            input_fill_avg_ += 0.05 * (fill - input_fill_avg_);
            input_fill_min_ = std::min<std::uint64_t>(input_fill_min_, input_.buffered());
            input_peak = std::max(input_peak, report.input_peak);
            output_peak = std::max(output_peak, report.output_peak);
            ++hops;
        }
        if (hops > 0) {
            shared_.input_peak.store(input_peak, std::memory_order_relaxed);
            shared_.output_peak.store(output_peak, std::memory_order_relaxed);
        }
        return hops;
    }

    void meter(const HopReport& r) {
        metrics_.last_input_peak.store(r.input_peak, std::memory_order_relaxed);
        metrics_.last_output_peak.store(r.output_peak, std::memory_order_relaxed);
        metrics_.last_suppressor_state.store(static_cast<std::uint8_t>(r.suppressor_state),
                                             std::memory_order_relaxed);
        shared_.voice_gain_reduction_db.store(r.voice_gain_reduction_db, std::memory_order_relaxed);
        shared_.agc_gain_db.store(r.agc_gain_db, std::memory_order_relaxed);
        shared_.speech_level.store(std::max(r.speech_level_db + 120.0f, 0.0f), std::memory_order_relaxed);
        const float reduction = (r.limiter_gain < 1.0f && std::isfinite(r.limiter_gain))
                                    ? -20.0f * std::log10(std::max(r.limiter_gain, 0.0001f))
                                    : 0.0f;
        shared_.limiter_gain_reduction_db.store(reduction, std::memory_order_relaxed);
        shared_.ducking_active.store(r.ducking, std::memory_order_relaxed);
        if (r.output_peak > 0.001f) shared_.output_hops.fetch_add(1, std::memory_order_relaxed);
        if (r.speech) shared_.speech_hops.fetch_add(1, std::memory_order_relaxed);
        const bool hot = r.input_peak >= 0.891f;
        if (hot) {
            shared_.hot_input_hops.fetch_add(1, std::memory_order_relaxed);
            if (!clipping_) shared_.clip_events.fetch_add(1, std::memory_order_relaxed);
        }
        clipping_ = hot;
        if (r.limiter_gain < 1.0f) metrics_.limited_hops.fetch_add(1, std::memory_order_relaxed);
        if (r.ducking) metrics_.ducking_hops.fetch_add(1, std::memory_order_relaxed);
    }

    // ---- backlog ----------------------------------------------------------

    void update_backlog_limit() {
        input_backlog_limit_ = static_cast<std::uint64_t>(
            std::max(0.0, static_cast<double>(input_backlog_max_ms_) * input_.device_rate() / 1000.0));
    }

    void disturb(Clock::time_point now) {
        disturbed_ = true;
        disturbed_at_ = now;
        hold_until_ = std::max(hold_until_, seconds_since(epoch_, now) + 5.0);
    }

    void trim_input_backlog() {
        if (input_.buffered() <= input_backlog_limit_) return;
        const std::size_t trimmed = input_.trim_backlog_faded(input_backlog_keep_ms_);
        shared_.input_trims.fetch_add(1, std::memory_order_relaxed);
        shared_.input_trimmed_samples.fetch_add(trimmed, std::memory_order_relaxed);
        input_fill_avg_ = static_cast<double>(input_.buffered());
        input_fill_min_ = kNone;
        const auto now = Clock::now();
        slow_trim_at_ = now;
        disturb(now);
    }

    void slow_trim(Clock::time_point now) {
        if (now - slow_trim_at_ < milliseconds(300)) return;
        const std::uint64_t min = std::exchange(input_fill_min_, kNone);
        slow_trim_at_ = now;
        const double hop_ms = static_cast<double>(hop_) / 48.0;
        const double limit = std::max(1.3 * hop_ms, 13.0) * input_.device_rate() / 1000.0;
        if (min != kNone && static_cast<double>(min) > limit) {
            const std::size_t trimmed = input_.trim_backlog_faded(5.0f);
            shared_.input_trims.fetch_add(1, std::memory_order_relaxed);
            shared_.input_trimmed_samples.fetch_add(trimmed, std::memory_order_relaxed);
            input_fill_avg_ = static_cast<double>(input_.buffered());
            slow_trim_at_ = now;
        }
    }

    void drain_disturbance() {
        if (!disturbed_) return;
        const double backlog48 = static_cast<double>(input_.buffered()) * 48000.0 /
                                 std::max<std::uint32_t>(input_.device_rate(), 1);
        if (backlog48 >= static_cast<double>(hop_)) return;
        disturbed_ = false;
        if (output_.pending_skip() == 0 && !output_.trim_requested() &&
            output_.startup_state() != audio_io::output_converter::StartupState::Waiting) {
            output_.restart_measurement();
        }
    }

    // ---- output fill control ---------------------------------------------

    double samples_to_ms(double samples) const {
        return samples * 1000.0 / std::max<std::uint32_t>(output_.device_rate(), 1);
    }

    void watch_far_above() {
        const std::uint64_t trims = output_stats_->fill_trims.load(std::memory_order_relaxed);
        if (trims > trims_seen_) {
            trims_seen_ = trims;
            if (!trim_warned_) {
                trim_warned_ = true;
                const std::string text = fmt::format(
                    "output ring stayed far above its {:.1f} ms target for over {:.0f} ms (the processing "
                    "thread "
                    "stalled and caught up); {:.0f} ms of audio was dropped once to restore it. Later trims "
                    "are only "
                    "counted in EngineStatus::output_fill_trims",
                    samples_to_ms(static_cast<double>(output_.target_fill())), 100.0,
                    samples_to_ms(
                        static_cast<double>(output_stats_->trimmed_samples.load(std::memory_order_relaxed))));
                vlmx::log::warn(kTarget, "{}", text);
                shared_.add_warning(text);
            }
        }
        const auto now = Clock::now();
        const double dt = ms_between(far_check_at_, now);
        far_check_at_ = now;
        const std::size_t fill = output_.fill();
        const std::size_t excess = fill > output_.target_fill() ? fill - output_.target_fill() : 0;
        const bool counts = excess > output_.trim_threshold();
        const double excess_ms = samples_to_ms(static_cast<double>(excess));
        using audio_io::output_converter::StartupState;
        if (output_.startup_state() == StartupState::Measuring && excess_ms >= 60.0)
            output_.end_measurement();
        if (output_.pending_skip() == 0 && !output_.trim_requested() && counts &&
            output_.startup_state() != StartupState::Measuring) {
            far_above_ms_ += std::min(dt, 200.0);
            if (excess_ms >= 60.0 || far_above_ms_ >= 100.0) {
                output_.request_trim();
                far_above_ms_ = 0.0;
            }
        } else {
            far_above_ms_ = std::max(far_above_ms_ - 0.5 * dt, 0.0);
        }
    }

    void take_new_target() {
        target_fill_ms_ = static_cast<float>(samples_to_ms(static_cast<double>(output_.target_fill())));
        output_latency_ = output_.latency_samples();
        shared_.target_fill_ms.store(target_fill_ms_, std::memory_order_relaxed);
        shared_.output_latency.store(output_latency_, std::memory_order_relaxed);
        output_fill_avg_ = static_cast<double>(output_.target_fill());
    }

    void raise_after_underrun(bool underran, Clock::time_point now) {
        if (underran) {
            underrun_at_ = now;
            const bool settled = output_stats_->callbacks.load(std::memory_order_relaxed) >= 400;
            const bool calm = !disturbed_at_ || now - *disturbed_at_ >= std::chrono::seconds(1);
            const bool spaced = !raised_at_ || now - *raised_at_ >= std::chrono::seconds(2);
            if (settled && calm && spaced) {
                const float old = target_fill_ms_;
                const float want = std::min({old + 2.0f, base_target_ms_ + 12.0f, 60.0f});
                if (want > old + 0.05f) {
                    if (auto raised = output_.raise_target_fill_ms(want); raised) {
                        take_new_target();
                        raised_target_ms_ = target_fill_ms_;
                        raised_at_ = now;
                        vlmx::log::info(
                            kTarget,
                            "output underran in steady state: target fill raised from {:.1f} ms to {:.1f} ms",
                            old, target_fill_ms_);
                    }
                }
            }
        } else if (!underrun_at_ || now - *underrun_at_ >= std::chrono::seconds(120)) {
            raised_target_ms_ = 0.0f;
        }
    }

    void callback_rule(Clock::time_point now) {
        if (output_stats_->callbacks.load(std::memory_order_relaxed) > 19) {
            const std::uint32_t last = output_stats_->last_callback_frames.load(std::memory_order_relaxed);
            if (last > max_cb_frames_) {
                max_cb_frames_ = last;
                const double cb_ms = samples_to_ms(last);
                const double old = target_fill_ms_;
                if (cb_ms > old - 3.0 + 0.05) {
                    const double want = std::min(std::max(cb_ms + 3.0, 5.0), 60.0);
                    std::string text;
                    if (want > old + 0.05) {
                        auto raised = output_.raise_target_fill_ms(static_cast<float>(want));
                        if (raised) {
                            take_new_target();
                            text = fmt::format(
                                "output device callback ({} frames, {:.1f} ms) exceeds the output target "
                                "fill "
                                "({:.1f} ms) minus the {:.0f} ms margin; target fill raised to {:.1f} ms "
                                "(+{:.1f} ms "
                                "latency, {:.1f} ms of silence inserted once). Request a smaller buffer to "
                                "avoid the "
                                "extra latency",
                                last, cb_ms, old, 3.0, target_fill_ms_, target_fill_ms_ - old,
                                samples_to_ms(static_cast<double>(*raised)));
                        } else {
                            text = fmt::format(
                                "output device callback ({} frames, {:.1f} ms) exceeds the output target "
                                "fill "
                                "({:.1f} ms) minus the {:.0f} ms margin and the target fill cannot be raised "
                                "to "
                                "{:.1f} ms ({}); expect underruns. Increase output_ring_ms or request a "
                                "smaller buffer",
                                last, cb_ms, old, 3.0, want, raised.error().message());
                        }
                    } else {
                        text = fmt::format(
                            "output device callback ({} frames, {:.1f} ms) is longer than the {:.0f} ms the "
                            "output "
                            "target fill may be raised to (now {:.1f} ms); expect underruns. Request a "
                            "smaller buffer",
                            last, cb_ms, 60.0, old);
                    }
                    vlmx::log::warn(kTarget, "{}", text);
                    shared_.add_warning(std::move(text));
                }
            }
            period_max_cb_frames_ = std::max(period_max_cb_frames_, last);
        }
        if (now - lower_check_at_ >= std::chrono::seconds(5)) {
            const std::uint32_t frames = std::exchange(period_max_cb_frames_, 0);
            lower_check_at_ = now;
            if (frames > 0) {
                const float desired =
                    std::max({static_cast<float>(std::min(std::max(samples_to_ms(frames) + 3.0, 5.0), 60.0)),
                              base_target_ms_, raised_target_ms_});
                if (desired + 2.0f < target_fill_ms_) {
                    const float old = target_fill_ms_;
                    if (auto lowered = output_.lower_target_fill_ms(desired); lowered && *lowered) {
                        take_new_target();
                        max_cb_frames_ = frames;
                        vlmx::log::info(kTarget,
                                        "output target fill lowered from {:.1f} ms to {:.1f} ms (no long "
                                        "callback for {:.0f} s)",
                                        old, target_fill_ms_, 5.0);
                    }
                }
            }
        }
    }

    // ---- counters and published status -----------------------------------

    // Answers whether the playback ran short since the last pass.
    bool count_into_metrics() {
        const std::uint64_t overflow = input_stats_->dropped_samples.load(std::memory_order_relaxed);
        if (overflow > overflow_seen_) {
            metrics_.capture_overflow_samples.fetch_add(overflow - overflow_seen_, std::memory_order_relaxed);
        }
        overflow_seen_ = std::max(overflow_seen_, overflow);
        const std::uint64_t underrun = output_stats_->zero_filled_samples.load(std::memory_order_relaxed);
        const bool underran = underrun > underrun_seen_;
        if (underran)
            metrics_.playback_zero_filled_samples.fetch_add(underrun - underrun_seen_,
                                                            std::memory_order_relaxed);
        underrun_seen_ = std::max(underrun_seen_, underrun);
        const std::uint64_t errors = pipeline_.suppressor_error_count();
        if (errors > suppressor_errors_seen_) {
            metrics_.suppressor_errors.fetch_add(errors - suppressor_errors_seen_, std::memory_order_relaxed);
            suppressor_errors_seen_ = errors;
            shared_.suppressor_errors.store(errors, std::memory_order_relaxed);
            shared_.set_suppressor_error(pipeline_.suppressor_error());
        }
        shared_.suppressor_clipped_hops.store(pipeline_.suppressor_clipped_hops(), std::memory_order_relaxed);
        if (tap_) {
            metrics_.recorder_dropped_samples.store(tap_dropped_ + tap_->dropped(),
                                                    std::memory_order_relaxed);
        }
        return underran;
    }

    void publish() {
        auto& echo = shared_.echo;
        echo.pipeline_latency.store(pipeline_latency_ + 1, std::memory_order_relaxed);
        echo.echo_latency.store(1, std::memory_order_relaxed);
        echo.flags.store(0, std::memory_order_relaxed);
        echo.extra_delay_samples.store(0, std::memory_order_relaxed);
        shared_.suppressor_state.store(static_cast<std::uint8_t>(pipeline_.suppressor_state()),
                                       std::memory_order_relaxed);
        shared_.input_fill_avg.store(input_fill_avg_, std::memory_order_relaxed);
        shared_.drift_ppb.store(static_cast<std::int64_t>(std::llround(output_.drift().last_output() * 1e9)),
                                std::memory_order_relaxed);
        shared_.output_fill.store(output_.fill(), std::memory_order_relaxed);
        shared_.output_fill_avg.store(output_fill_avg_, std::memory_order_relaxed);

        const std::uint32_t in_last = input_stats_->last_callback_frames.load(std::memory_order_relaxed);
        const std::uint32_t out_last = output_stats_->last_callback_frames.load(std::memory_order_relaxed);
        if (in_last > 0)
            input_cb_avg_ =
                input_cb_avg_ == 0.0 ? in_last : input_cb_avg_ + 0.005 * (in_last - input_cb_avg_);
        if (out_last > 0) {
            output_cb_avg_ =
                output_cb_avg_ == 0.0 ? out_last : output_cb_avg_ + 0.005 * (out_last - output_cb_avg_);
        }
        shared_.input_callback_avg.store(input_cb_avg_, std::memory_order_relaxed);
        shared_.output_callback_avg.store(output_cb_avg_, std::memory_order_relaxed);

        // End-to-end estimate in 48 kHz samples.
        const double in_rate = std::max<std::uint32_t>(input_.device_rate(), 1);
        const double out_rate = std::max<std::uint32_t>(output_.device_rate(), 1);
        const double c_in = callback_frames(input_cb_avg_, in_last, ready_->input_buffer_frames);
        const double c_out = callback_frames(output_cb_avg_, out_last, ready_->output_buffer_frames);
        const double h = static_cast<double>(hop_) * in_rate / 48000.0;
        const double wait = h > c_in ? (h - c_in) * (h - c_in) / (2.0 * h) : 0.0;
        const double input_ms = (c_in + wait + std::max(input_fill_avg_, 0.0)) * 1000.0 / in_rate +
                                static_cast<double>(ready_->input_resampler_delay) / 48.0;
        const double output_ms = std::max(static_cast<double>(output_.fill()), 0.0) * 1000.0 / out_rate +
                                 static_cast<double>(ready_->output_resampler_delay) / 48.0;
        const double total_ms = input_ms + output_ms + static_cast<double>(pipeline_latency_) / 48.0 +
                                1.5 * c_out * 1000.0 / out_rate;
        metrics_.latency_samples.store(static_cast<std::uint64_t>(std::max(0.0, std::round(total_ms * 48.0))),
                                       std::memory_order_relaxed);
    }

    // ---- device loss and recovery ----------------------------------------

    // Nothing when the devices are fine; Continue when a recovery began (and
    // ran its first step); Failed with failure_text_ set.
    std::optional<StepResult> check_loss() {
        const bool in_flag = input_stats_->device_lost.load(std::memory_order_relaxed);
        const bool out_flag = output_stats_->device_lost.load(std::memory_order_relaxed);
        const std::uint64_t in_errors = input_stats_->errors.load(std::memory_order_relaxed);
        const std::uint64_t out_errors = output_stats_->errors.load(std::memory_order_relaxed);
        const bool in_lost = in_flag || in_errors > input_errors_seen_;
        const bool out_lost = out_flag || out_errors > output_errors_seen_;
        if (!in_lost && !out_lost) return std::nullopt;
        std::string message;
        if (in_flag) {
            message = "device loss: input device lost";
        } else if (out_flag) {
            message = "device loss: output device lost";
        } else if (in_errors > input_errors_seen_) {
            message = fmt::format("input stream reported {} error(s)", in_errors - input_errors_seen_);
        } else {
            message = fmt::format("output stream reported {} error(s)", out_errors - output_errors_seen_);
        }
        if (recovery_timeout_ <= nanoseconds::zero() || !opener_.can_reopen()) {
            failure_text_ = std::move(message);
            return StepResult::Failed;
        }
        vlmx::log::warn(kTarget, "{}; trying to recover the device", message);

        shared::Carried carried;
        carried.input_overflow_samples = input_stats_->dropped_samples.load(std::memory_order_relaxed);
        carried.input_xruns = input_stats_->xruns.load(std::memory_order_relaxed);
        carried.output_overflow_samples = output_stats_->dropped_samples.load(std::memory_order_relaxed);
        carried.output_underrun_samples = output_stats_->zero_filled_samples.load(std::memory_order_relaxed);
        carried.output_xruns = output_stats_->xruns.load(std::memory_order_relaxed);
        carried.output_trims = output_stats_->fill_trims.load(std::memory_order_relaxed);
        carried.output_trimmed_ms = samples_to_ms(
            static_cast<double>(output_stats_->trimmed_samples.load(std::memory_order_relaxed)));
        shared_.update_carried(carried);
        streams_.reset();
        // The status adds the carried totals to the current streams' counters,
        // and until a reopen the current streams are these closed ones.
        for (auto* counter :
             {&input_stats_->dropped_samples, &input_stats_->xruns, &output_stats_->dropped_samples,
              &output_stats_->zero_filled_samples, &output_stats_->xruns, &output_stats_->fill_trims,
              &output_stats_->trimmed_samples}) {
            counter->store(0, std::memory_order_relaxed);
        }
        overflow_seen_ = underrun_seen_ = trims_seen_ = 0;

        const auto current = shared_.current();
        const std::string in_name = current ? current->input_info.name : "unknown device";
        const std::string out_name = current ? current->output_info.name : "unknown device";
        std::string device = in_lost && out_lost ? fmt::format("{} / {}", in_name, out_name)
                             : in_lost           ? in_name
                                                 : out_name;
        const auto now = Clock::now();
        shared_.set_recovery(shared::RecoveryInfo{std::move(device), now, 0, false});
        shared_.input_peak.store(0.0f, std::memory_order_relaxed);
        shared_.output_peak.store(0.0f, std::memory_order_relaxed);
        shared_.ducking_active.store(false, std::memory_order_relaxed);
        recovering_.emplace(Recovering{std::move(message), std::nullopt, now, now, 0, in_lost, out_lost});
        if (recovery_step() == StepResult::Failed) return StepResult::Failed;
        return StepResult::Continue;
    }

    StepResult recovery_step() {
        Recovering& rec = *recovering_;
        auto now = Clock::now();
        if (now >= rec.next_attempt) {
            rec.attempts += 1;
            rec.next_attempt = now + recovery_interval_;
            using devices::DevicePick;
            const bool late = rec.attempts > fallback_after_attempts_;
            const DevicePick in_pick =
                late && input_fallback_ ? DevicePick::OriginalOrDefault : DevicePick::OriginalOnly;
            const DevicePick out_pick =
                late && output_fallback_ ? DevicePick::OriginalOrDefault : DevicePick::OriginalOnly;
            const bool fallback = (rec.input_lost && in_pick == DevicePick::OriginalOrDefault) ||
                                  (rec.output_lost && out_pick == DevicePick::OriginalOrDefault);
            auto setup = opener_.open(hop_, in_pick, out_pick);
            for (auto& note : opener_.take_notes()) {
                vlmx::log::warn(kTarget, "{}", note);
                shared_.add_warning(std::move(note));
            }
            std::optional<std::string> error;
            if (!setup) {
                error = setup.error().message();
            } else if (setup->streams) {
                if (auto started = setup->streams->input.start(); !started) {
                    error = fmt::format("cannot start input stream: {}", started.error().message());
                }
            }
            if (!error) {
                reopened(std::move(*setup));
                return StepResult::Continue;
            }
            vlmx::log::debug(kTarget, "recovery attempt {} failed: {}", rec.attempts, *error);
            rec.last_error = std::move(error);
            shared_.update_recovery(rec.attempts, fallback);
            now = Clock::now();
        }
        if (now - rec.since >= recovery_timeout_) {
            shared_.set_recovery(std::nullopt);
            failure_text_ =
                fmt::format("{}; not recovered after {:.1f} s ({} attempt{}{})", rec.message,
                            seconds_since(rec.since, now), rec.attempts, rec.attempts == 1 ? "" : "s",
                            rec.last_error ? fmt::format(", last error: {}", *rec.last_error) : "");
            return StepResult::Failed;
        }
        const auto until_next = rec.next_attempt - now;
        handle_->park_for(std::clamp(std::chrono::duration_cast<nanoseconds>(until_next), nanoseconds::zero(),
                                     nanoseconds(milliseconds(20))));
        return StepResult::Continue;
    }

    void reopened(devices::Setup setup) {
        Recovering rec = std::move(*recovering_);
        recovering_.reset();
        auto ready =
            std::make_shared<const devices::Ready>(devices::make_ready(setup, hop_, pipeline_latency_));
        target_fill_ms_ = setup.target_fill_ms;
        const bool fallback = setup.fallback_used;
        const std::string in_name = setup.input_info.name;
        const std::string out_name = setup.output_info.name;
        input_ = std::move(setup.input);
        output_ = std::move(setup.output);
        streams_ = std::move(setup.streams);
        input_stats_ = input_.stats();
        output_stats_ = output_.stats();
        input_stats_->processing_thread.set(handle_);
        update_backlog_limit();
        ready_ = ready;

        const auto now = Clock::now();
        output_started_ = !streams_.has_value();
        started_at_ = slow_trim_at_ = far_check_at_ = lower_check_at_ = now;
        input_fill_avg_ = 0.0;
        output_fill_avg_ = static_cast<double>(output_.target_fill());
        input_fill_min_ = kNone;
        disturbed_ = false;
        max_cb_frames_ = period_max_cb_frames_ = 0;
        base_target_ms_ = target_fill_ms_;
        overflow_seen_ = underrun_seen_ = trims_seen_ = 0;
        input_errors_seen_ = input_stats_->errors.load(std::memory_order_relaxed);
        output_errors_seen_ = output_stats_->errors.load(std::memory_order_relaxed);
        input_cb_avg_ = output_cb_avg_ = 0.0;
        take_new_target();
        shared_.output_fill.store(output_.fill(), std::memory_order_relaxed);

        const double seconds = seconds_since(rec.since, now);
        std::string message;
        if (rec.input_lost && !rec.output_lost) {
            message = fmt::format("input device recovered after {:.1f} s (now: {})", seconds, in_name);
        } else if (rec.output_lost && !rec.input_lost) {
            message = fmt::format("output device recovered after {:.1f} s (now: {})", seconds, out_name);
        } else {
            message = fmt::format("input and output devices recovered after {:.1f} s (now: {} / {})", seconds,
                                  in_name, out_name);
        }
        if (fallback) message += "; the original device did not come back, using the system default";
        vlmx::log::info(kTarget, "{} ({} attempt(s))", message, rec.attempts);
        shared_.set_current(std::move(ready));
        shared_.recoveries.fetch_add(1, std::memory_order_relaxed);
        shared_.set_recovery(std::nullopt);
        shared_.add_warning(std::move(message));
    }

    // ---- state ------------------------------------------------------------

    audio_core::pipeline::Pipeline& pipeline_;
    devices::DeviceOpener& opener_;
    audio_io::input_converter::InputConverter input_;
    audio_io::output_converter::OutputConverter output_;
    std::optional<devices::Streams> streams_;
    std::shared_ptr<audio_io::stats::StreamStats> input_stats_;
    std::shared_ptr<audio_io::stats::StreamStats> output_stats_;
    message::MessageRing& messages_;
    message::AckRing& acks_;
    shared::Shared& shared_;
    diagnostics::Metrics& metrics_;
    std::shared_ptr<const devices::Ready> ready_;
    std::shared_ptr<audio_io::ThreadHandle> handle_;
    std::uint64_t hop_;
    std::uint64_t pipeline_latency_;
    std::uint64_t output_latency_ = 0;
    nanoseconds recovery_timeout_;
    nanoseconds recovery_interval_;
    std::uint32_t fallback_after_attempts_;
    bool input_fallback_;
    bool output_fallback_;
    float input_backlog_max_ms_;
    float input_backlog_keep_ms_;
    std::uint64_t input_backlog_limit_ = 0;
    float target_fill_ms_;
    std::string failure_text_;

    // Per-run loop state.
    std::vector<float> in_hop_, out_hop_, ref_hop_;
    std::optional<Recovering> recovering_;
    nanoseconds budget_{};
    Clock::time_point started_at_, slow_trim_at_, epoch_ = Clock::now();
    std::optional<Clock::time_point> parked_at_, disturbed_at_;
    double hold_until_ = -std::numeric_limits<double>::infinity();
    std::unique_ptr<recording::RecordTap> tap_;
    std::uint64_t tap_dropped_ = 0;
    double input_fill_avg_ = 0.0, output_fill_avg_ = 0.0;
    std::uint64_t input_fill_min_ = kNone;
    double input_cb_avg_ = 0.0, output_cb_avg_ = 0.0;
    std::uint64_t overflow_seen_ = 0, underrun_seen_ = 0, suppressor_errors_seen_ = 0;
    std::uint64_t input_errors_seen_ = 0, output_errors_seen_ = 0;
    bool output_started_ = false;
    bool disturbed_ = false;
    bool clipping_ = false;

    // Output fill control.
    Clock::time_point far_check_at_, lower_check_at_;
    std::optional<Clock::time_point> raised_at_, underrun_at_;
    std::uint64_t trims_seen_ = 0;
    std::uint32_t max_cb_frames_ = 0;
    double far_above_ms_ = 0.0;
    std::uint32_t period_max_cb_frames_ = 0;
    float base_target_ms_ = 0.0f;
    float raised_target_ms_ = 0.0f;
    bool trim_warned_ = false;
};

void body(WorkerStart& start, const std::shared_ptr<audio_io::ThreadHandle>& handle) {
    constexpr const char* kEngine = "audio_engine::engine";
    shared::Shared& shared = *start.shared;
    if (start.warmup_hops > 0 && start.pipeline.has_suppressor()) {
        const auto took = start.pipeline.warm_up_suppressor(start.warmup_hops);
        vlmx::log::debug(kEngine, "suppressor warm-up: {} hops in {} us", start.warmup_hops,
                         std::chrono::duration_cast<std::chrono::microseconds>(took).count());
    }
    auto setup =
        start.opener->open(start.hop, devices::DevicePick::Configured, devices::DevicePick::Configured);
    if (!setup) {
        start.ready->send(std::unexpected(std::move(setup.error())));
        return;
    }
    realtime::RealtimeGuard guard;
    if (start.realtime) {
        if (auto promoted = realtime::promote_current_thread(start.hop, 48000); promoted) {
            guard = std::move(*promoted);
            shared.realtime.store(1, std::memory_order_relaxed);
        } else {
            std::string text = fmt::format("real-time priority unavailable: {}", promoted.error());
            vlmx::log::warn(kEngine, "{}", text);
            shared.add_warning(std::move(text));
            shared.realtime.store(2, std::memory_order_relaxed);
        }
    }
    auto ready = std::make_shared<const devices::Ready>(
        devices::make_ready(*setup, start.hop, start.pipeline_latency));
    shared.set_current(ready);
    shared.target_fill_ms.store(setup->target_fill_ms, std::memory_order_relaxed);
    shared.output_latency.store(ready->output_latency, std::memory_order_relaxed);
    if (setup->streams) {
        if (auto started = setup->streams->input.start(); !started) {
            start.ready->send(std::unexpected(error::EngineError::startup(
                fmt::format("cannot start input stream: {}", started.error().message()))));
            return;
        }
    }
    Worker worker(start, std::move(*setup), ready);
    if (!start.ready->send(ready)) shared.stop.store(true, std::memory_order_release);
    if (auto failure = worker.run(handle)) {
        vlmx::log::error(kTarget, "audio engine failed: {}", *failure);
        shared.set_failed(std::move(*failure));
    } else {
        shared.mark_ended();
    }
}

}  // namespace

void run_thread(WorkerStart start) noexcept {
    vlmx::set_current_thread_name("vlmx-dsp");
    std::shared_ptr<audio_io::ThreadHandle> handle = audio_io::ThreadHandle::current();
    start.thread->set(handle);
    try {
        body(start, handle);
    } catch (const std::exception& e) {
        start.panicked->store(true, std::memory_order_release);
        vlmx::log::error("audio_engine::engine", "processing thread panicked: {}", e.what());
        start.shared->set_failed("processing thread panicked");
    } catch (...) {
        start.panicked->store(true, std::memory_order_release);
        vlmx::log::error("audio_engine::engine", "processing thread panicked");
        start.shared->set_failed("processing thread panicked");
    }
    start.ready->close_sender();
    start.shared->done.store(true, std::memory_order_release);
}

}  // namespace audio_engine::worker
