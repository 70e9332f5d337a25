/*
 * Runs the engine's processing thread from start to finish. run_thread publishes the thread's
 * handle, calls body inside a catch-all, then closes the ready channel and sets the done flag.
 * body warms up the suppressor, opens the devices, reports them or an error to the launcher, and
 * hands the thread to a Worker. Each pass of the Worker takes messages first, then either steps a
 * recovery or processes hops, publishes figures, and parks when input runs short. Its parts are
 * built on the same devices and loop state, so the order of calls within a pass matters. Taps and
 * layers no longer needed go back through the ack ring for the control side to free.
 */
#include "worker.hpp"
#include "audio_core/pipeline/sample_rate.hpp"

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <vlmx/denormals.hpp>
#include <vlmx/log.hpp>
#include <vlmx/thread_name.hpp>

#include "audio_io/realtime.hpp"
#include "clock_watch.hpp"
#include "echo_control.hpp"
#include "fill_policy.hpp"
#include "hop_loop.hpp"
#include "input_backlog.hpp"
#include "loop_state.hpp"
#include "recovery.hpp"
#include "status_publisher.hpp"

namespace audio_engine::worker {
namespace {

using std::chrono::milliseconds;

constexpr const char* kTarget = "audio_engine::worker";
constexpr const char* kEngine = "audio_engine::engine";
// Retired layers move only while at least this many ack slots are free: with 5 free one more goes
// and 4 remain. Those are left for recording taps and for refused layers, which are pushed without
// looking for space.
constexpr std::size_t kAckReserve = 5;

// The pass loop: messages, device loss and recovery, then the hops and what
// follows them, and a park when the input has run dry.
class Worker {
public:
    // The start record must outlive the worker: the pipeline is used in place, and the rings,
    // shared record and metrics are held by reference. Only the room is moved out of it.
    Worker(WorkerStart& start, devices::Setup setup, std::shared_ptr<const devices::Ready> ready)
        : pipeline_(start.pipeline),
          messages_(*start.messages),
          acks_(*start.acks),
          shared_(*start.shared),
          metrics_(*start.metrics),
          loop_{.pipeline_latency = start.pipeline_latency, .target_fill_ms = setup.target_fill_ms},
          devices_(std::move(setup), std::move(ready)),
          backlog_(devices_, loop_, shared_, start.hop, start.input_backlog_max_ms,
                   start.input_backlog_keep_ms),
          fill_(devices_, loop_, shared_),
          publisher_(pipeline_, devices_, loop_, shared_, metrics_),
          feed_(start.ref_flags
                    ? std::optional<ref_feed::ReferenceFeed>(std::in_place, start.hop, start.ref_to_worker,
                                                             start.ref_from_worker, start.ref_flags)
                    : std::nullopt),
          echo_(pipeline_, shared_, start.echo_lead_ms),
          room_(std::move(start.room)),
          hops_(pipeline_, devices_, loop_, backlog_, publisher_, metrics_, start.hop,
                feed_ ? &*feed_ : nullptr, room_.get()),
          hop_(start.hop),
          recovery_(*start.opener, devices_, loop_, shared_, start.hop,
                    RecoverySettings{.timeout = start.recovery_timeout,
                                     .interval = start.recovery_interval,
                                     .fallback_after_attempts = start.fallback_after_attempts,
                                     .input_fallback = start.input_fallback,
                                     .output_fallback = start.output_fallback}) {
        // Taken before the launcher hears of the devices, so that no stream
        // error can fall between the report and the first pass.
        recovery_.accept_current_errors();
        backlog_.set_reference(feed_ ? &*feed_ : nullptr);
    }

    // Runs the loop and hands back what the control side must free; answers
    // the loop's error text, if any.
    std::optional<std::string> run(const std::shared_ptr<audio_io::ThreadHandle>& handle) {
        // Set before restart_parts, which registers this handle with the input stream's counters.
        handle_ = handle;
        restart_parts(Clock::now());
        std::optional<std::string> failure = run_loop();
        // The tap goes first because it may use any free ack slot, while the layers after it must
        // leave the reserve alone.
        if (tap_) retire_tap(std::move(tap_));
        move_retired();
        // The streams are gone before run answers, so body marks the engine ended or failed only
        // after that.
        devices_.streams.reset();
        // Otherwise a recovery cut short by a stop would still show in the status of an ended
        // engine.
        shared_.set_recovery(std::nullopt);
        return failure;
    }

private:
    // No value means an ordinary end, by the stop flag or a Shutdown message; a text means the
    // engine failed.
    std::optional<std::string> run_loop() {
        for (;;) {
            if (shared_.stop.load(std::memory_order_acquire)) return std::nullopt;
            if (drain_messages()) return std::nullopt;
            // The helper may want its converter back even while no hop reads
            // the reference (echo off, a room mode without it, a recovery).
            if (feed_) feed_->maintain();

            // No hop is processed while a recovery is active. Each step is followed by a new pass,
            // so the stop flag and messages are still looked at between steps.
            if (recovery_.active()) {
                const auto step = recovery_.step_rare(*handle_);
                if (step == DeviceRecovery::Step::Reopened) reopened(Clock::now());
                move_retired();
                if (step == DeviceRecovery::Step::Failed) return recovery_.failure();
                continue;
            }
            // The second question is asked only if no loss began. After either event the pass is
            // abandoned before a hop runs, and the counts taken from the old streams are dropped
            // so that they are not compared with those of the next ones.
            if (recovery_.loss_began_rare() || recovery_.input_returned_rare()) {
                if (auto failure = recovery_.failure()) return failure;
                publisher_.forget_stream_counts();
                fill_.forget_trims();
                continue;
            }

            auto now = Clock::now();
            if (loop_.parked_at) {
                // A park is asked to last 10 ms at most, so waking more than 40 ms later means the
                // thread was held up. Exactly 40 ms does not count as a stall.
                if (now - *loop_.parked_at > milliseconds(40)) loop_.stall(now);
                loop_.parked_at.reset();
            }
            backlog_.trim_if_over();
            fill_.watch_far_above();
            shared_.passes.fetch_add(1, std::memory_order_relaxed);

            const std::size_t hops = hops_.run(tap_.get());
            // A reopened device counts as recovered only when a hop has really been processed, not
            // when the streams open.
            if (hops > 0 && recovery_.awaiting_audio()) recovery_.audio_flows_rare();

            // Read again because the hops took time, and the steps below should not work with the
            // time from before them.
            now = Clock::now();
            if (clock_watch_.count(hops, now)) fill_.trims_explained_by_clock_rare();
            backlog_.slow_trim(now);
            backlog_.drain_disturbance();
            if (auto failure = start_output_when_due(hops)) return failure;
            move_retired();
            // Refreshed each pass, since a control message may have changed the pipeline, and
            // before the publishing steps below.
            loop_.pipeline_latency = pipeline_.dry_delay_samples() + pipeline_.limiter_lookahead();
            // Adds the running tap's losses to those of earlier taps: 120 from before and 30 now
            // give 150. Without a tap nothing is passed, as retire_tap has already stored the
            // total.
            const bool underran =
                publisher_.count_pass(tap_ ? std::optional(tap_dropped_ + tap_->dropped()) : std::nullopt);
            fill_.raise_after_underrun(underran, now);
            publisher_.publish_pass();
            echo_.after_pass(now, feed_ ? &*feed_ : nullptr, loop_.disturbed_at);
            fill_.watch_callbacks(now);
            // A full count of hops suggests more input is waiting, so the next pass starts at
            // once; fewer means the input ran dry.
            if (hops < HopLoop::kMaxHopsPerPass) {
                loop_.parked_at = Clock::now();
                // With a handle registered, the input side can wake this thread and the 10 ms is
                // only a fallback. Without one, the input is polled every millisecond.
                handle_->park_for(devices_.input_stats->processing_thread.get() ? milliseconds(10)
                                                                                : milliseconds(1));
            }
        }
    }

    // The output stream starts on the first hop.
    std::optional<std::string> start_output_when_due(std::size_t hops) {
        // Starting happens once per opening: restart_parts clears the flag whenever there are
        // streams, so a reopened output again waits for its first hop.
        if (loop_.output_started || hops == 0) return std::nullopt;
        loop_.output_started = true;
        if (!devices_.streams) return std::nullopt;
        if (auto started = devices_.streams->output.start(); !started) {
            return fmt::format("cannot start output stream: {}", started.error().message());
        }
        return std::nullopt;
    }

    // The devices opened or reopened: every part starts over on them.
    void restart_parts(Clock::time_point now) {
        // Set on every restart, since a reopening may bring a different counters object that does
        // not know this thread yet.
        devices_.input_stats->processing_thread.set(handle_);
        // Woken when a whole hop has arrived: earlier it could only park again.
        const std::uint64_t hop_device =
            (hop_ * devices_.input.device_rate() + audio_core::pipeline::kSampleRate - 1) /
            audio_core::pipeline::kSampleRate;
        // Rounded up, so that the wake never comes a fraction of a sample short. With a pipeline
        // rate of 48000 Hz and a device at 44100 Hz, a hop of 128 is 117.6 device samples and the
        // mark is 118.
        devices_.input_stats->wake_at_samples.store(hop_device, std::memory_order_relaxed);
        loop_.started_at = now;
        clock_watch_.restart(now);
        // Without streams there is nothing to start, so the output counts as started already.
        loop_.output_started = !devices_.streams.has_value();
        // Starting the average at the target spares it a climb from zero, which would look like an
        // underfilled output.
        loop_.output_fill_avg = static_cast<double>(devices_.output.target_fill());
        backlog_.restart(now);
        fill_.restart(now);
    }

    // Does what a first start does not need: it also clears the averages, counts and echo state
    // learned on the old devices. restart_parts comes first, as the rest builds on the newly
    // opened ones.
    void reopened(Clock::time_point now) {
        restart_parts(now);
        loop_.input_fill_avg = 0.0;
        loop_.input_fill_min = kNoFillSeen;
        loop_.disturbed = false;
        publisher_.forget_stream_counts();
        publisher_.forget_callbacks();
        fill_.take_new_target();
        // Stored now, so that status does not show the old device's fill until the next pass
        // publishes.
        shared_.output_fill.store(devices_.output.fill(), std::memory_order_relaxed);
        if (feed_) feed_->resync();
        echo_.reset();
        if (auto* member = room_ ? room_->member() : nullptr) member->forget_applied_delay();
    }

    // Answers true when a Shutdown message ends the loop.
    bool drain_messages() {
        using namespace message;
        // Messages are looked at before they are taken, so one that cannot be handled yet keeps
        // its place and the order of those behind it.
        while (EngineMsg* front = messages_.front()) {
            if (std::holds_alternative<PutLayer>(front->body)) {
                auto& mixer = pipeline_.mixer();
                // A new layer may push out an old one, which needs room among the retired. While
                // that is full the message waits, with all behind it, and move_retired makes room
                // later in the pass.
                if (mixer.retire_load() >= mixer.retired_limit())
                    return false;  // wait for the queue to drain
            }
            // Left in the ring, since the loop ends here and nothing reads it again.
            if (std::holds_alternative<Shutdown>(front->body)) return true;
            std::optional<EngineMsg> msg = messages_.pop();
            auto& body = msg->body;
            if (auto* control = std::get_if<Control>(&body)) {
                pipeline_.apply(control->change);
            } else if (auto* start = std::get_if<StartRecording>(&body)) {
                // The new tap is in place before the old one is retired, so a start during a
                // recording simply replaces it.
                auto old = std::exchange(tap_, std::move(start->tap));
                if (old) retire_tap(std::move(old));
            } else if (std::holds_alternative<StopRecording>(body)) {
                // Unlike the case above, a stop with no recording running still goes through
                // retire_tap and sends an ack with an empty tap.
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
            // The losses are added before the tap is given away, as its own count cannot be read
            // afterwards.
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
        // Layers that do not fit stay in the mixer and are tried again on a later pass.
        while (mixer.retired_count() > 0 && acks_.free_slots() >= kAckReserve) {
            auto retired = mixer.take_retired();
            // Without this, a count above zero with nothing to take would loop forever.
            if (!retired) break;
            message::Ack ack{message::LayerAck{std::move(retired->name), std::move(retired->source)}};
            acks_.push(ack);
        }
    }

    audio_core::pipeline::Pipeline& pipeline_;
    message::MessageRing& messages_;
    message::AckRing& acks_;
    shared::Shared& shared_;
    diagnostics::Metrics& metrics_;
    // Members are built in the order declared here, whatever the constructor's list says. The loop
    // state and devices must precede the parts built on them, and feed_ and room_ must precede
    // hops_, which is given pointers to both.
    LoopState loop_;
    LiveDevices devices_;
    InputBacklog backlog_;
    FillPolicy fill_;
    StatusPublisher publisher_;
    std::optional<ref_feed::ReferenceFeed> feed_;
    EchoControl echo_;
    std::unique_ptr<room::dsp::RoomDsp> room_;
    HopLoop hops_;
    std::uint64_t hop_;
    DeviceRecovery recovery_;
    ClockWatch clock_watch_{shared_, hop_};
    std::shared_ptr<audio_io::ThreadHandle> handle_;
    std::unique_ptr<recording::RecordTap> tap_;
    // Losses of finished taps only; those of a running tap are added when it retires.
    std::uint64_t tap_dropped_ = 0;
};

// Real-time priority for this thread where the system allows it; the guard
// gives it back when the thread ends.
audio_io::realtime::RealtimeGuard promote_rare(shared::Shared& shared, std::uint64_t hop) {
    auto promoted = audio_io::realtime::promote_current_thread(hop, audio_core::pipeline::kSampleRate);
    if (promoted) {
        shared.realtime.store(shared::RealtimeState::Granted, std::memory_order_relaxed);
        return std::move(*promoted);
    }
    std::string text = audio_io::realtime::unavailable_text(promoted.error());
    vlmx::log::warn(kEngine, "{}", text);
    shared.add_warning(std::move(text));
    shared.realtime.store(shared::RealtimeState::Unavailable, std::memory_order_relaxed);
    return {};
}

void body(WorkerStart& start, const std::shared_ptr<audio_io::ThreadHandle>& handle) {
    shared::Shared& shared = *start.shared;
    // Done before the devices open, so that no input piles up while the suppressor warms up.
    if (start.warmup_hops > 0 && start.pipeline.has_suppressor()) {
        const auto took = start.pipeline.warm_up_suppressor(start.warmup_hops);
        vlmx::log::debug(kEngine, "suppressor warm-up: {} hops in {} us", start.warmup_hops,
                         std::chrono::duration_cast<std::chrono::microseconds>(took).count());
    }
    auto setup =
        start.opener->open(start.hop, devices::DevicePick::Configured, devices::DevicePick::Configured);
    // The launcher learns of the error through the ready channel; the shared state is not set to
    // failed here.
    if (!setup) {
        start.ready->send(std::unexpected(std::move(setup.error())));
        return;
    }
    // Declared outside the condition and ahead of the worker, so that the priority lasts until the
    // worker has been destroyed.
    audio_io::realtime::RealtimeGuard guard;
    if (start.realtime) guard = promote_rare(shared, start.hop);
    auto ready = std::make_shared<const devices::Ready>(
        devices::make_ready(*setup, start.hop, start.pipeline_latency));
    // Published before the launcher is told, so whoever receives the record already finds it as
    // the current one. These reads must also come before setup is moved into the worker.
    shared.set_current(ready);
    shared.target_fill_ms.store(setup->target_fill_ms, std::memory_order_relaxed);
    shared.output_latency.publish(ready->output_latency);
    // Only the input starts here, so samples gather while the worker is built; the output waits
    // for the first hop.
    if (setup->streams) {
        if (auto started = setup->streams->input.start(); !started) {
            start.ready->send(std::unexpected(error::EngineError::startup(
                fmt::format("cannot start input stream: {}", started.error().message()))));
            return;
        }
    }
    Worker worker(start, std::move(*setup), ready);
    // A failed send means nobody is waiting for the devices any more. The stop flag then ends run
    // on its first pass, which still goes through its normal clean-up.
    if (!start.ready->send(ready)) shared.stop.store(true, std::memory_order_release);
    if (auto failure = worker.run(handle)) {
        vlmx::log::error(kTarget, "audio engine failed: {}", *failure);
        shared.set_failed(std::move(*failure));
    } else {
        shared.mark_ended();
    }
}

// The flag is stored outside the try block, so it is set even if logging throws. A null text
// stands for an exception that does not derive from std::exception.
void report_panic(WorkerStart& start, const char* what) noexcept {
    start.panicked->store(true, std::memory_order_release);
    try {
        if (what) {
            vlmx::log::error(kEngine, "processing thread panicked: {}", what);
        } else {
            vlmx::log::error(kEngine, "processing thread panicked");
        }
        start.shared->set_failed("processing thread panicked");
    } catch (...) {
        // Nothing more can be said: the done flag below still ends the wait.
    }
}

}  // namespace

void run_thread(WorkerStart start) noexcept {
    vlmx::set_current_thread_name("vlmx-dsp");
    vlmx::flush_denormals_on_this_thread();
    std::shared_ptr<audio_io::ThreadHandle> handle = audio_io::ThreadHandle::current();
    // Published before body runs, so that others can wake this thread from its first park on.
    start.thread->set(handle);
    try {
        body(start, handle);
    } catch (const std::exception& e) {
        report_panic(start, e.what());
    } catch (...) {
        report_panic(start, nullptr);
    }
    // Reached after an exception too, so a launcher still waiting for an answer is not left with
    // an open channel.
    start.ready->close_sender();
    // The release store comes last: a thread that reads the flag with acquire also sees the final
    // state and the panic flag.
    start.shared->done.store(true, std::memory_order_release);
}

}  // namespace audio_engine::worker
