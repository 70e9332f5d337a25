/*
 * Runs the control side of the audio engine: it starts the processing thread, sends it commands
 * and collects what it hands back. The start functions differ in their devices and reference
 * wiring, and all end in launch, which waits until the thread reports open devices. After that,
 * commands travel through the tx ring, and retired objects return through the ack ring to be
 * released on the caller's side. The controls kept here mirror what was sent. Where both are
 * needed, tx_mutex is taken before controls_mutex. shutdown leaves inner_ in place, so stop can
 * still read the final state.
 */
#include "audio_engine/engine.hpp"
#include "audio_core/pipeline/sample_rate.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <vlmx/log.hpp>

#include "audio_io/device.hpp"
#include "control_side.hpp"
#include "message.hpp"
#include "worker.hpp"

namespace audio_engine::engine {
namespace {

using Clock = std::chrono::steady_clock;
using error::EngineError;
using message::EngineMsg;

constexpr const char* kTarget = "audio_engine::engine";
constexpr auto kStopWait = std::chrono::seconds(3);
constexpr auto kRecordingWait = std::chrono::seconds(2);

// Removes what a recording that never reached the processing thread created.
void remove_recording_files(const recording::RecordRequest& request) {
    // With an error_code, remove reports a failure there instead of throwing, and a file that was
    // never created is no error.
    std::error_code ignored;
    if (request.original) std::filesystem::remove(*request.original, ignored);
    if (request.processed) std::filesystem::remove(*request.processed, ignored);
}

}  // namespace

Engine::Engine(std::unique_ptr<ControlSide> inner) : inner_(std::move(inner)) {}
Engine::Engine(Engine&&) noexcept = default;
Engine& Engine::operator=(Engine&& other) noexcept {
    if (this != &other) {
        // The engine being replaced is stopped before its state is dropped. The check for
        // self-assignment keeps an engine from shutting itself down, and a moved-from target has
        // no inner_ to stop.
        if (inner_) shutdown();
        inner_ = std::move(other.inner_);
    }
    return *this;
}

Engine::~Engine() {
    if (inner_) shutdown();
}

std::uint64_t Engine::hop() const { return inner_->hop; }
bool Engine::simulated() const { return inner_->simulated; }

std::chrono::nanoseconds Engine::frame_budget() const {
    // The hop is widened to 64 bits before it is multiplied. At 48000 Hz, a hop of 480 gives a
    // budget of 10 ms.
    return std::chrono::nanoseconds(static_cast<std::int64_t>(inner_->hop) * 1'000'000'000 /
                                    audio_core::pipeline::kSampleRate);
}

diagnostics::MetricsSnapshot Engine::metrics() const { return inner_->metrics->snapshot(frame_budget()); }

diagnostics::UsageSample Engine::usage() {
    // Callers on different threads share one ProcessUsage, so sampling is serialized.
    std::lock_guard lock(inner_->usage_mutex);
    return inner_->usage.sample();
}

// ---- start ----------------------------------------------------------------

std::expected<Engine, EngineError> Engine::start(Pipeline pipeline, const config::EngineConfig& config) {
    ReferenceWiring wiring;
    wiring.backend = config.reference_backend
                         ? config.reference_backend
                         : std::make_shared<system_audio_capture::backend::SystemBackend>();
    const auto host = config.host;
    // The function outlives this call, since the reference helper keeps using it, so it captures
    // its own copy of the host instead of a reference to the configuration.
    wiring.default_output_name = [host] {
        return audio_io::device::default_device_name_on(host, audio_io::device::Direction::Output);
    };
    if (config.room) wiring.route = room::real_route_starter(config);
    return launch(std::move(pipeline), config, false, std::make_unique<devices::RealDevices>(config),
                  std::move(wiring));
}

ReferenceWiring Engine::sim_wiring(const config::SimConfig& config,
                                   std::shared_ptr<system_audio_capture::backend::SimulatedCapture> capture,
                                   std::optional<sim::SimDevices> devices) {
    ReferenceWiring wiring;
    if (config.engine.reference_backend) {
        wiring.backend = config.engine.reference_backend;
    } else {
        wiring.backend = std::make_shared<sim::SimReference>(std::move(capture));
    }
    // A route needs a simulated device set. start_simulated passes none, so its wiring has no
    // route.
    if (devices && config.engine.room) wiring.route = room::sim_route_starter(config.engine, *devices);
    if (devices) {
        wiring.default_output_name = [d = *devices]() -> std::optional<std::string> {
            return d.default_output_name();
        };
    } else {
        wiring.default_output_name = []() -> std::optional<std::string> { return std::nullopt; };
    }
    return wiring;
}

// The devices come from a OneShot, so a later attempt to reopen them gets an error.
// start_simulated_with hands over a SimOpener instead.
std::expected<SimulatedStart, EngineError> Engine::start_simulated(Pipeline pipeline,
                                                                   const config::SimConfig& config) {
    auto built = sim::build(config, pipeline.hop());
    if (!built) return std::unexpected(std::move(built.error()));
    auto capture = std::make_shared<system_audio_capture::backend::SimulatedCapture>();
    // This state matters when the configuration brings no reference backend of its own, because
    // sim_wiring then wraps this capture.
    capture->set_state(system_audio_capture::status::CaptureState::Unsupported,
                       "no simulated reference configured");
    auto wiring = sim_wiring(config, capture, std::nullopt);
    auto engine = launch(std::move(pipeline), config.engine, true,
                         std::make_unique<devices::OneShot>(std::move(built->setup)), std::move(wiring));
    if (!engine) return std::unexpected(std::move(engine.error()));
    return SimulatedStart{std::move(*engine), std::move(built->capture), std::move(built->playback)};
}

std::expected<Engine, EngineError> Engine::start_simulated_with(Pipeline pipeline,
                                                                const config::SimConfig& config,
                                                                sim::SimDevices devices) {
    auto wiring = sim_wiring(config, devices.reference(), devices);
    return launch(std::move(pipeline), config.engine, true, std::make_unique<sim::SimOpener>(config, devices),
                  std::move(wiring));
}

std::expected<Engine, EngineError> Engine::launch(Pipeline pipeline, const config::EngineConfig& config,
                                                  bool simulated,
                                                  std::unique_ptr<devices::DeviceOpener> opener,
                                                  ReferenceWiring wiring) {
    auto inner = std::make_unique<ControlSide>();
    inner->hop = pipeline.hop();
    inner->metrics = std::make_shared<diagnostics::Metrics>();
    inner->shared = std::make_shared<shared::Shared>();

    // Whatever the control side needs from the pipeline is read from here on, before the pipeline
    // is moved into WorkerStart.
    auto& controls = inner->controls;
    const auto& mixer = pipeline.mixer();
    for (const auto& layer : mixer.layers()) {
        controls.put_layer(status::LayerState{layer.name, "", layer.slot, layer.gain, layer.muted});
    }
    // The cast assigns just the ControlValues part, so the layers added above stay in place.
    static_cast<audio_core::pipeline::ControlValues&>(controls) = pipeline.controls();
    controls.derive_mode();

    if (pipeline.has_suppressor()) inner->model = std::string(pipeline.suppressor_name());
    // The dry delay and the limiter's lookahead add up: 480 and 240 samples would give 720. The
    // sum is published for the status and also handed to the thread.
    const std::uint64_t latency = pipeline.dry_delay_samples() + pipeline.limiter_lookahead();
    inner->shared->echo.pipeline_latency.publish(latency);
    inner->slots = mixer.slot_count();
    inner->simulated = simulated;
    inner->has_echo = pipeline.has_echo_stage();
    inner->wiring = std::move(wiring);
    inner->ref_flags->has_echo.store(inner->has_echo);
    inner->ref_flags->wanted.store(inner->has_echo && pipeline.controls().echo_cancellation);
    inner->ref_settings = ref_converter::ConverterSettings{
        .drift = config.reference_drift,
        .target_ms = config.reference_target_ms,
        .headroom_ms = config.reference_headroom_ms,
        .hop = static_cast<std::size_t>(inner->hop),
    };
    inner->reference_buffer_frames = config.reference_buffer_frames;
    inner->allow_permission_prompt = config.allow_permission_prompt;
    inner->guard_default_output = config.guard_default_output;

    std::unique_ptr<room::dsp::RoomDsp> room_dsp;
    if (config.room) {
        // The route is moved out of the wiring here and must not be used from there afterwards.
        // The callback holds its own shared pointer, so it can still ask for done after launch has
        // returned.
        auto parts = room::control::build(
            *config.room, inner->hop, std::move(inner->wiring.route),
            [shared = inner->shared] { return shared->done.load(std::memory_order_acquire); });
        if (!parts) return std::unexpected(std::move(parts.error()));
        if (!inner->has_echo)
            inner->shared->add_warning(
                "room modes need echo cancellation, which this pipeline does not have");
        // With a room, this replaces the value taken from the pipeline's echo setting, though an
        // echo stage is still required.
        inner->ref_flags->wanted.store(inner->has_echo && parts->wants_reference);
        inner->room = std::move(parts->handle);
        room_dsp = std::move(parts->dsp);
    }
    // The guard's room stays set on every early return below and is cleared just before the Engine
    // is built.
    CloseRoomOnError room_guard{inner->room};
    // A member that is not the host gets an echo lead setting of at least 20 ms: 12 becomes 20,
    // while 35 stays.
    const bool member = config.room && !config.room->is_host();

    inner->tx = std::make_shared<message::MessageRing>(message::kMessageSlots);
    inner->acks.ring = std::make_shared<message::AckRing>(message::kAckSlots);
    auto ready_channel = std::make_shared<worker::ReadyChannel>();
    inner->thread = std::make_shared<audio_io::ThreadCell>();
    inner->panicked = std::make_shared<std::atomic<bool>>(false);

    // Without an echo stage the three reference pointers are null. Objects used by both sides are
    // passed as shared pointers, which lets the thread outlive this engine if it has to be
    // abandoned.
    worker::WorkerStart start{
        .pipeline = std::move(pipeline),
        .opener = std::move(opener),
        .messages = inner->tx,
        .acks = inner->acks.ring,
        .shared = inner->shared,
        .metrics = inner->metrics,
        .ready = ready_channel,
        .thread = inner->thread,
        .panicked = inner->panicked,
        .hop = inner->hop,
        .pipeline_latency = latency,
        .realtime = config.realtime,
        .warmup_hops = config.warmup_hops,
        .input_backlog_max_ms = config.input_backlog_max_ms,
        .input_backlog_keep_ms = config.input_backlog_keep_ms,
        .recovery_timeout = config.recovery_timeout,
        .recovery_interval = config.recovery_interval,
        .fallback_after_attempts = config.fallback_after_attempts,
        .input_fallback = config.input_fallback,
        .output_fallback = config.output_fallback,
        .echo_lead_ms = member ? std::max(config.echo_lead_ms, 20.0f) : config.echo_lead_ms,
        .ref_to_worker = inner->has_echo ? inner->ref_to_worker : nullptr,
        .ref_from_worker = inner->has_echo ? inner->ref_from_worker : nullptr,
        .ref_flags = inner->has_echo ? inner->ref_flags : nullptr,
        .room = std::move(room_dsp),
    };
    // std::thread throws std::system_error when no thread can be created, which is turned into a
    // startup error here.
    try {
        inner->worker.emplace([start = std::move(start)]() mutable { worker::run_thread(std::move(start)); });
    } catch (const std::system_error& e) {
        return std::unexpected(
            EngineError::startup(fmt::format("cannot spawn processing thread: {}", e.what())));
    }

    auto report = ready_channel->receive_for(config.open_timeout);
    if (!report) {
        // The flag is stored before the wake, so a thread that wakes up finds it set. Joining
        // could block for as long as the device open hangs, and destroying a std::thread that is
        // neither joined nor detached ends the program, hence the detach.
        inner->shared->stop.store(true, std::memory_order_release);
        inner->wake();
        inner->worker->detach();
        return std::unexpected(
            EngineError::startup("timed out waiting for the processing thread to open the devices"));
    }
    if (!*report) {
        // The thread has already reported its failure, so it can be joined here instead of being
        // detached.
        inner->worker->join();
        return std::unexpected(std::move(report->error()));
    }
    inner->ready = std::move(**report);

    const auto& r = *inner->ready;
    vlmx::log::info(kTarget, "audio engine running: {} ({} Hz, {} ch) -> {} ({} Hz, {} ch), hop {}",
                    r.input_info.name, r.input_info.rate, r.input_info.channels, r.output_info.name,
                    r.output_info.rate, r.output_info.channels, inner->hop);
    inner->usage = diagnostics::ProcessUsage();
    room_guard.room.reset();
    Engine engine(std::move(inner));
    // The helper is spawned after the devices are open, and a failed launch therefore never has
    // one to take down.
    if (engine.inner_->ref_flags->wanted.load()) engine.ensure_reference();
    return engine;
}

// ---- shutdown and stop -------------------------------------------------------

void Engine::shutdown() {
    ControlSide& in = *inner_;
    // The recording is stopped first, while the processing thread can still return the tap. Its
    // summary is kept for stop to pick up.
    if (in.recording_active.load(std::memory_order_acquire)) {
        auto summary = stop_recording();
        if (summary) {
            std::lock_guard lock(in.last_recording_mutex);
            in.last_recording = std::move(*summary);
        } else {
            vlmx::log::warn(kTarget, "could not stop the recording: {}", summary.error().message());
        }
    }
    {
        // The helper hands its converter back while the processing thread still runs.
        std::unique_ptr<ref_helper::RefHelper> helper;
        {
            // The helper leaves its slot under the lock but is destroyed after the lock is
            // released, so ref_mutex is not held while its destructor runs.
            std::lock_guard lock(in.ref_mutex);
            helper = std::move(in.ref_helper);
        }
    }
    std::optional<std::thread> worker;
    {
        std::lock_guard lock(in.worker_mutex);
        // Taking the handle out makes a second shutdown return early. That happens after stop,
        // when the destructor of its local engine calls shutdown again.
        worker = std::exchange(in.worker, std::nullopt);
    }
    if (!worker) return;

    // The flag goes up before the message is queued, so the request stands even when the ring is
    // full and the push fails.
    in.shared->stop.store(true, std::memory_order_release);
    {
        std::lock_guard lock(in.tx_mutex);
        EngineMsg msg{message::Shutdown{}};
        (void)in.tx->push(msg);
    }
    in.wake();

    const auto deadline = Clock::now() + kStopWait;
    bool done = in.shared->done.load(std::memory_order_acquire);
    // std::thread has no join with a time limit, so done is polled every millisecond and the join
    // follows only once it is set.
    while (!done && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        done = in.shared->done.load(std::memory_order_acquire);
    }
    if (done) {
        worker->join();
        // Read after the join, when everything the thread wrote is visible.
        if (in.panicked->load(std::memory_order_acquire)) in.shared->set_failed("processing thread panicked");
    } else {
        in.shared->set_failed("processing thread did not stop in time and was abandoned");
        vlmx::log::error(kTarget, "processing thread did not stop within {}s",
                         std::chrono::duration_cast<std::chrono::seconds>(kStopWait).count());
        // Everything the thread touches is shared with it or owned by it.
        worker->detach();
    }
    // The room is closed last, after the thread has ended or been given up.
    if (in.room) in.room->close();
}

status::EngineSummary Engine::stop() && {
    shutdown();
    status::EngineSummary summary;
    {
        std::lock_guard lock(inner_->last_recording_mutex);
        summary.recording = std::exchange(inner_->last_recording, std::nullopt);
    }
    summary.status = status();
    summary.failure = summary.status.failure();
    // The run state is asked as well, so a failure that the status does not carry still reaches
    // the summary.
    if (!summary.failure && inner_->shared->run_state() == shared::RunState::Failed) {
        summary.failure = inner_->shared->failure();
    }
    summary.metrics = metrics();
    summary.usage = usage();
    // The move leaves this object without inner_, so its own destructor does nothing, and the
    // state is released when the local engine goes out of scope.
    Engine dropped(std::move(*this));
    return summary;
}

// ---- control ----------------------------------------------------------------

void Engine::collect_retired() const {
    // send, controls and the layer methods call this first, so handed-back objects do not pile up
    // while the engine is in use.
    std::lock_guard lock(inner_->acks_mutex);
    inner_->acks.collect();
}

std::expected<void, EngineError> Engine::send(audio_core::pipeline::PipelineChange change) {
    using namespace audio_core::pipeline;
    collect_retired();
    ControlSide& in = *inner_;
    if (auto ok = in.check_running(); !ok) return ok;
    std::optional<std::uint64_t> layer_slot;
    // Only these two changes name a layer; the others skip the lookup below.
    if (const auto* g = std::get_if<SetLayerGain>(&change)) layer_slot = g->slot;
    if (const auto* m = std::get_if<SetLayerMuted>(&change)) layer_slot = m->slot;
    if (layer_slot) {
        std::lock_guard lock(in.controls_mutex);
        if (!in.has_layer_locked(*layer_slot)) {
            return std::unexpected(EngineError(EngineError::UnknownLayer{*layer_slot}));
        }
    }
    {
        // tx_mutex is held over both the push and the mirror update, so changes from several
        // callers enter the ring and the mirror in the same order. A failed push returns before
        // the mirror is touched.
        std::lock_guard tx(in.tx_mutex);
        EngineMsg msg{message::Control{change}};
        if (auto ok = in.push_locked(msg); !ok) return ok;
        std::lock_guard lock(in.controls_mutex);
        in.controls.mirror(change);
    }
    in.wake();
    // In a room the room decides about the reference.
    if (const auto* echo = std::get_if<SetEchoCancellation>(&change); echo && in.has_echo && !in.room) {
        // The wish is stored before the helper is ensured, so a newly spawned helper starts out
        // with the current choice.
        in.ref_flags->wanted.store(echo->on);
        ensure_reference();
    }
    return {};
}

status::ControlState Engine::controls() const {
    collect_retired();
    // The copy is made under the lock. It shows what has been queued, which can be ahead of what
    // the processing thread has applied so far.
    std::lock_guard lock(inner_->controls_mutex);
    return inner_->controls;
}

std::vector<layers::LayerView> Engine::layers() const {
    collect_retired();
    std::lock_guard lock(inner_->controls_mutex);
    std::vector<layers::LayerView> out;
    out.reserve(inner_->controls.layers.size());
    for (const auto& l : inner_->controls.layers) {
        out.push_back(layers::LayerView{l.name, l.label, l.slot, layers::volume_of_gain(l.gain), l.muted});
    }
    return out;
}

std::expected<std::uint64_t, EngineError> Engine::add_layer(layers::LayerSpec layer) {
    collect_retired();
    ControlSide& in = *inner_;
    if (auto ok = in.check_running(); !ok) return std::unexpected(ok.error());
    std::uint64_t slot = 0;
    {
        // Both locks are held from the search to the insertion, so two callers cannot be given the
        // same slot. The lowest free one wins: with 0, 1 and 3 taken out of four, the result is 2.
        // Taking the locks in the opposite order to send could deadlock.
        std::lock_guard tx(in.tx_mutex);
        std::lock_guard lock(in.controls_mutex);
        while (slot < in.slots && in.has_layer_locked(slot)) ++slot;
        if (slot == in.slots) return std::unexpected(EngineError(EngineError::SlotsFull{in.slots}));
        if (auto ok = in.put_layer_locked(slot, layer); !ok) return std::unexpected(ok.error());
    }
    in.wake();
    return slot;
}

std::expected<void, EngineError> Engine::replace_layer(std::uint64_t slot, layers::LayerSpec layer) {
    collect_retired();
    return inner_->change_layer(slot, [&](ControlSide& in) { return in.put_layer_locked(slot, layer); });
}

std::expected<void, EngineError> Engine::remove_layer(std::uint64_t slot) {
    collect_retired();
    return inner_->change_layer(slot, [&](ControlSide& in) -> std::expected<void, EngineError> {
        EngineMsg msg{message::RemoveLayer{slot}};
        // The layer leaves the mirror only after the message is queued; if the push fails, the
        // mirror still lists it.
        if (auto ok = in.push_locked(msg); !ok) return ok;
        std::erase_if(in.controls.layers, [&](const auto& l) { return l.slot == slot; });
        return {};
    });
}

std::expected<void, EngineError> Engine::room_set_mode(bool speaker_tiles) {
    if (!inner_->room) return std::unexpected(EngineError(EngineError::NotInRoom{}));
    return inner_->room->set_mode(speaker_tiles);
}

std::expected<void, EngineError> Engine::room_remove_member(std::uint8_t node_id) {
    if (!inner_->room) return std::unexpected(EngineError(EngineError::NotInRoom{}));
    return inner_->room->remove_member(node_id);
}

std::expected<void, EngineError> Engine::start_recording(recording::RecordRequest request) {
    ControlSide& in = *inner_;
    // Held to the end, so a start and a stop cannot overlap. This mutex is taken before tx_mutex,
    // here and in stop_recording.
    std::lock_guard lock(in.recording_mutex);
    if (in.recorder) return std::unexpected(EngineError(EngineError::AlreadyRecording{}));
    if (auto ok = in.check_running(); !ok) return ok;
    auto started = audio_recorder::Recorder::start_with_options(request, recording::kRingSamples);
    if (!started) {
        return std::unexpected(EngineError(EngineError::Recorder{{started.error().message()}}));
    }
    auto& [recorder, tap] = *started;
    {
        std::lock_guard tx(in.tx_mutex);
        EngineMsg msg{message::StartRecording{std::make_unique<recording::RecordTap>(std::move(tap))}};
        // The recorder is already running by now, so when the tap cannot be sent it is finished
        // first and its files are deleted afterwards.
        if (auto ok = in.push_locked(msg); !ok) {
            (void)recorder.finish();
            remove_recording_files(request);
            return ok;
        }
    }
    in.wake();
    in.recorder.emplace(std::move(recorder));
    // An atomic flag lets shutdown see that a recording exists without taking recording_mutex,
    // which stop_recording needs for itself.
    in.recording_active.store(true, std::memory_order_release);
    return {};
}

std::optional<std::string> Engine::recording_failure() const {
    ControlSide& in = *inner_;
    std::lock_guard lock(in.recording_mutex);
    // An empty result means either that no recording is running or that the running one has not
    // failed.
    return in.recorder ? in.recorder->failure() : std::nullopt;
}

std::expected<recording::RecordingSummary, EngineError> Engine::stop_recording() {
    ControlSide& in = *inner_;
    std::lock_guard lock(in.recording_mutex);
    if (!in.recorder) return std::unexpected(EngineError(EngineError::NotRecording{}));
    // The recorder is taken out at once, so a further stop gets NotRecording even if the wait
    // below runs into its deadline.
    audio_recorder::Recorder recorder = std::move(*std::exchange(in.recorder, std::nullopt));
    in.recording_active.store(false, std::memory_order_release);

    // The processing thread hands the tap back; it is released here, not there.
    const auto deadline = Clock::now() + kRecordingWait;
    bool delivered = false;
    for (;;) {
        // The push is tried again on each round until the ring accepts it, and delivered keeps the
        // message from being sent twice. tx_mutex is released before the sleep, so other senders
        // can get in between.
        if (!delivered && in.shared->running()) {
            std::lock_guard tx(in.tx_mutex);
            EngineMsg msg{message::StopRecording{}};
            delivered = in.tx->push(msg);
            if (delivered) in.wake();
        }
        // done is read before the acks are collected. If it is set, a tap returned earlier is
        // found in this same round; read afterwards, a tap that arrived in between could be missed
        // by the break.
        const bool done = in.shared->done.load(std::memory_order_acquire);
        std::optional<std::unique_ptr<recording::RecordTap>> tap;
        {
            std::lock_guard acks(in.acks_mutex);
            in.acks.collect();
            tap = std::exchange(in.acks.returned, std::nullopt);
        }
        if (tap) break;
        if (done) break;
        // Running out of time is not an error for the caller: the recorder is still finished and a
        // summary returned.
        if (Clock::now() >= deadline) {
            vlmx::log::warn(kTarget, "processing thread did not return the recording tap in time");
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    const auto finished = recorder.finish();
    if (finished.error) vlmx::log::warn(kTarget, "recording finished with an error: {}", *finished.error);
    // Either file may be missing from the request, so the larger count stands for the length: 0
    // and 48000 written give 48000.
    return recording::RecordingSummary{finished.original, finished.processed,
                                       std::max(finished.written_original, finished.written_processed),
                                       finished.dropped, finished.error};
}

void Engine::ensure_reference() {
    ControlSide& in = *inner_;
    if (!in.has_echo || !in.wiring.backend) return;
    // Check and spawn happen under one lock, so callers arriving together create a single helper.
    // Later calls find it and return.
    std::lock_guard lock(in.ref_mutex);
    if (in.ref_helper) return;
    in.ref_helper = ref_helper::RefHelper::spawn(ref_helper::HelperInit{
        .shared = in.shared,
        .flags = in.ref_flags,
        .backend = in.wiring.backend,
        .default_output_name = in.wiring.default_output_name,
        .to_worker = in.ref_to_worker,
        .from_worker = in.ref_from_worker,
        .settings = in.ref_settings,
        .reference_buffer_frames = in.reference_buffer_frames,
        .allow_permission_prompt = in.allow_permission_prompt,
        .guard_default_output = in.guard_default_output,
    });
}

}  // namespace audio_engine::engine
