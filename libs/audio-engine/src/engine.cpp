#include "audio_engine/engine.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <vlmx/log.hpp>

#include "audio_engine/message.hpp"
#include "audio_io/device.hpp"
#include "worker.hpp"

namespace audio_engine::engine {
namespace {

using Clock = std::chrono::steady_clock;
using error::EngineError;
using message::Ack;
using message::EngineMsg;

constexpr const char* kTarget = "audio_engine::engine";
constexpr auto kStopWait = std::chrono::seconds(3);
constexpr auto kRecordingWait = std::chrono::seconds(2);

// The consumer end of the acknowledgement ring, and a returned tap waiting
// for stop_recording.
struct AckInbox {
    std::shared_ptr<message::AckRing> ring;
    std::optional<std::unique_ptr<recording::RecordTap>> returned;

    // Frees returned layers here, on the calling thread; keeps the latest tap.
    void collect() {
        while (auto ack = ring->pop()) {
            if (auto* tap = std::get_if<message::TapAck>(&ack->body)) returned = std::move(tap->tap);
        }
    }
};

}  // namespace

struct Engine::Inner {
    std::shared_ptr<shared::Shared> shared;
    std::shared_ptr<diagnostics::Metrics> metrics;
    std::mutex tx_mutex;
    std::shared_ptr<message::MessageRing> tx;
    mutable std::mutex acks_mutex;
    mutable AckInbox acks;
    std::mutex worker_mutex;
    std::optional<std::thread> worker;
    std::shared_ptr<audio_io::ThreadCell> thread;
    mutable std::mutex controls_mutex;
    status::ControlState controls;
    std::mutex recording_mutex;
    std::mutex usage_mutex;
    diagnostics::ProcessUsage usage;
    std::shared_ptr<const devices::Ready> ready;
    std::optional<std::string> model;
    std::mutex last_recording_mutex;
    std::optional<recording::RecordingSummary> last_recording;
    ReferenceWiring wiring;  // kept for the echo-reference helper, which this build does not start
    std::uint64_t hop = 0;
    std::uint64_t slots = 0;
    bool simulated = false;
    bool has_echo = false;
    std::atomic<bool> recording_active{false};
    std::shared_ptr<std::atomic<bool>> panicked;

    void wake() const {
        if (audio_io::ThreadHandle* h = thread->get()) h->unpark();
    }

    // Pushes under the tx lock the caller holds; the message stays with the
    // caller when the ring is full.
    std::expected<void, EngineError> push_locked(EngineMsg& msg) {
        if (!tx->push(msg)) return std::unexpected(EngineError(EngineError::QueueFull{}));
        return {};
    }

    // Queues a layer for `slot` and records it, under the tx and controls
    // locks the caller holds; on a full queue the layer is released here.
    std::expected<void, EngineError> put_layer_locked(std::uint64_t slot, layers::LayerSpec& layer) {
        const float gain = layers::gain_of_volume(layer.volume_db);
        std::string name_copy = layer.name;
        EngineMsg msg{
            message::PutLayer{std::move(layer.name), std::move(layer.source), gain, layer.muted, slot}};
        if (auto ok = push_locked(msg); !ok) return ok;
        controls.put_layer(
            status::LayerState{std::move(name_copy), std::move(layer.label), slot, gain, layer.muted});
        return {};
    }

    std::expected<void, EngineError> check_running() const {
        if (!shared->running()) return std::unexpected(EngineError(EngineError::NotRunning{}));
        return {};
    }

    // A running engine and a slot the mixer has.
    std::expected<void, EngineError> check_slot(std::uint64_t slot) const {
        if (auto ok = check_running(); !ok) return ok;
        if (slot >= slots) return std::unexpected(EngineError(EngineError::SlotOutOfRange{slot, slots}));
        return {};
    }

    // Under the controls lock the caller holds.
    bool has_layer_locked(std::uint64_t slot) const {
        return std::ranges::any_of(controls.layers, [&](const auto& l) { return l.slot == slot; });
    }
};

Engine::Engine(std::unique_ptr<Inner> inner) : inner_(std::move(inner)) {}
Engine::Engine(Engine&&) noexcept = default;
Engine& Engine::operator=(Engine&& other) noexcept {
    if (this != &other) {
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
    return std::chrono::nanoseconds(static_cast<std::int64_t>(inner_->hop) * 1'000'000'000 / 48000);
}

diagnostics::UsageSample Engine::usage() {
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
    wiring.default_output_name = [host] {
        return audio_io::device::default_device_name_on(host, audio_io::device::Direction::Output);
    };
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
    if (devices) {
        wiring.default_output_name = [d = *devices]() -> std::optional<std::string> {
            return d.default_output_name();
        };
    } else {
        wiring.default_output_name = []() -> std::optional<std::string> { return std::nullopt; };
    }
    return wiring;
}

std::expected<SimulatedStart, EngineError> Engine::start_simulated(Pipeline pipeline,
                                                                   const config::SimConfig& config) {
    auto built = sim::build(config, pipeline.hop());
    if (!built) return std::unexpected(std::move(built.error()));
    auto capture = std::make_shared<system_audio_capture::backend::SimulatedCapture>();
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
    auto inner = std::make_unique<Inner>();
    inner->hop = pipeline.hop();
    inner->metrics = std::make_shared<diagnostics::Metrics>();
    inner->shared = std::make_shared<shared::Shared>();
    if (config.room) return std::unexpected(EngineError::startup("rooms are not available in this build"));

    auto& controls = inner->controls;
    const auto& mixer = pipeline.mixer();
    for (const auto& layer : mixer.layers()) {
        controls.put_layer(status::LayerState{layer.name, "", layer.slot, layer.gain, layer.muted});
    }
    controls.ducking = mixer.ducking_params();
    controls.voice = pipeline.voice_settings();
    controls.attenuation_db = pipeline.attenuation_db();
    controls.echo_strength = pipeline.echo_strength();
    controls.noise_suppression = pipeline.noise_suppression_requested();
    controls.background_muted = mixer.background_muted();
    controls.master_muted = pipeline.master_muted();
    controls.voice_enhancement = pipeline.voice_enhancement_requested();
    controls.echo_cancellation = false;  // on only with an echo stage, which this chain does not build
    controls.auto_mic_level = pipeline.auto_mic_level();
    controls.derive_mode();

    if (pipeline.has_suppressor()) inner->model = std::string(pipeline.suppressor_name());
    const std::uint64_t latency = pipeline.dry_delay_samples() + pipeline.limiter_lookahead();
    inner->shared->echo.pipeline_latency.store(latency + 1, std::memory_order_relaxed);
    inner->slots = mixer.slot_count();
    inner->simulated = simulated;
    inner->has_echo = pipeline.has_echo_stage();
    inner->wiring = std::move(wiring);

    inner->tx = std::make_shared<message::MessageRing>(message::kMessageSlots);
    inner->acks.ring = std::make_shared<message::AckRing>(message::kAckSlots);
    auto ready_channel = std::make_shared<worker::ReadyChannel>();
    inner->thread = std::make_shared<audio_io::ThreadCell>();
    inner->panicked = std::make_shared<std::atomic<bool>>(false);

    worker::WorkerStart start{
        std::move(pipeline),
        std::move(opener),
        inner->tx,
        inner->acks.ring,
        inner->shared,
        inner->metrics,
        ready_channel,
        inner->thread,
        inner->panicked,
        inner->hop,
        latency,
        config.realtime,
        config.warmup_hops,
        config.input_backlog_max_ms,
        config.input_backlog_keep_ms,
        config.recovery_timeout,
        config.recovery_interval,
        config.fallback_after_attempts,
        config.input_fallback,
        config.output_fallback,
        config.echo_lead_ms,
    };
    try {
        inner->worker.emplace([start = std::move(start)]() mutable { worker::run_thread(std::move(start)); });
    } catch (const std::system_error& e) {
        return std::unexpected(
            EngineError::startup(fmt::format("cannot spawn processing thread: {}", e.what())));
    }

    auto report = ready_channel->receive_for(config.open_timeout);
    if (!report) {
        inner->shared->stop.store(true, std::memory_order_release);
        inner->wake();
        inner->worker->detach();
        return std::unexpected(
            EngineError::startup("timed out waiting for the processing thread to open the devices"));
    }
    if (!*report) {
        inner->worker->join();
        return std::unexpected(std::move(report->error()));
    }
    inner->ready = std::move(**report);

    const auto& r = *inner->ready;
    vlmx::log::info(kTarget, "audio engine running: {} ({} Hz, {} ch) -> {} ({} Hz, {} ch), hop {}",
                    r.input_info.name, r.input_info.rate, r.input_info.channels, r.output_info.name,
                    r.output_info.rate, r.output_info.channels, inner->hop);
    inner->usage = diagnostics::ProcessUsage();
    return Engine(std::move(inner));
}

// ---- shutdown and stop -------------------------------------------------------

void Engine::shutdown() {
    Inner& in = *inner_;
    if (in.recording_active.load(std::memory_order_acquire)) {
        auto summary = stop_recording();
        if (summary) {
            std::lock_guard lock(in.last_recording_mutex);
            in.last_recording = std::move(*summary);
        } else {
            vlmx::log::warn(kTarget, "could not stop the recording: {}", summary.error().message());
        }
    }
    std::optional<std::thread> worker;
    {
        std::lock_guard lock(in.worker_mutex);
        worker = std::exchange(in.worker, std::nullopt);
    }
    if (!worker) return;

    in.shared->stop.store(true, std::memory_order_release);
    {
        std::lock_guard lock(in.tx_mutex);
        EngineMsg msg{message::Shutdown{}};
        (void)in.tx->push(msg);
    }
    in.wake();

    const auto deadline = Clock::now() + kStopWait;
    bool done = in.shared->done.load(std::memory_order_acquire);
    while (!done && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        done = in.shared->done.load(std::memory_order_acquire);
    }
    if (done) {
        worker->join();
        if (in.panicked->load(std::memory_order_acquire)) in.shared->set_failed("processing thread panicked");
    } else {
        in.shared->set_failed("processing thread did not stop in time and was abandoned");
        vlmx::log::error(kTarget, "processing thread did not stop within {}s",
                         std::chrono::duration_cast<std::chrono::seconds>(kStopWait).count());
        // Everything the thread touches is shared with it or owned by it.
        worker->detach();
    }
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
    if (!summary.failure && inner_->shared->run_state() == shared::RunState::Failed) {
        summary.failure = inner_->shared->failure();
    }
    summary.metrics = inner_->metrics->snapshot(frame_budget());
    summary.usage = usage();
    Engine dropped(std::move(*this));
    return summary;
}

// ---- control ----------------------------------------------------------------

void Engine::collect_retired() const {
    std::lock_guard lock(inner_->acks_mutex);
    inner_->acks.collect();
}

std::expected<void, EngineError> Engine::send(audio_core::pipeline::PipelineChange change) {
    using namespace audio_core::pipeline;
    collect_retired();
    Inner& in = *inner_;
    if (auto ok = in.check_running(); !ok) return ok;
    std::optional<std::uint64_t> layer_slot;
    if (const auto* g = std::get_if<SetLayerGain>(&change)) layer_slot = g->slot;
    if (const auto* m = std::get_if<SetLayerMuted>(&change)) layer_slot = m->slot;
    if (layer_slot) {
        std::lock_guard lock(in.controls_mutex);
        if (!in.has_layer_locked(*layer_slot)) {
            return std::unexpected(EngineError(EngineError::UnknownLayer{*layer_slot}));
        }
    }
    {
        std::lock_guard tx(in.tx_mutex);
        EngineMsg msg{message::Control{change}};
        if (auto ok = in.push_locked(msg); !ok) return ok;
        std::lock_guard lock(in.controls_mutex);
        in.controls.mirror(change);
    }
    in.wake();
    // Echo cancellation needs the reference helper, which this build does not
    // start: the chain has no echo stage to feed.
    return {};
}

status::ControlState Engine::controls() const {
    collect_retired();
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
    Inner& in = *inner_;
    if (auto ok = in.check_running(); !ok) return std::unexpected(ok.error());
    std::uint64_t slot = 0;
    {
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
    Inner& in = *inner_;
    if (auto ok = in.check_slot(slot); !ok) return ok;
    {
        std::lock_guard tx(in.tx_mutex);
        std::lock_guard lock(in.controls_mutex);
        if (!in.has_layer_locked(slot)) return std::unexpected(EngineError(EngineError::SlotEmpty{slot}));
        if (auto ok = in.put_layer_locked(slot, layer); !ok) return ok;
    }
    in.wake();
    return {};
}

std::expected<void, EngineError> Engine::remove_layer(std::uint64_t slot) {
    collect_retired();
    Inner& in = *inner_;
    if (auto ok = in.check_slot(slot); !ok) return ok;
    {
        std::lock_guard tx(in.tx_mutex);
        std::lock_guard lock(in.controls_mutex);
        if (!in.has_layer_locked(slot)) return std::unexpected(EngineError(EngineError::SlotEmpty{slot}));
        EngineMsg msg{message::RemoveLayer{slot}};
        if (auto ok = in.push_locked(msg); !ok) return ok;
        std::erase_if(in.controls.layers, [&](const auto& l) { return l.slot == slot; });
    }
    in.wake();
    return {};
}

std::expected<void, EngineError> Engine::room_set_mode(bool) {
    return std::unexpected(EngineError(EngineError::NotInRoom{}));
}

std::expected<void, EngineError> Engine::start_recording(recording::RecordRequest) {
    Inner& in = *inner_;
    std::lock_guard lock(in.recording_mutex);
    if (in.recording_active.load(std::memory_order_acquire)) {
        return std::unexpected(EngineError(EngineError::AlreadyRecording{}));
    }
    if (auto ok = in.check_running(); !ok) return ok;
    return std::unexpected(EngineError(EngineError::Recorder{{std::string(recording::kNoRecorder)}}));
}

std::expected<recording::RecordingSummary, EngineError> Engine::stop_recording() {
    Inner& in = *inner_;
    std::lock_guard lock(in.recording_mutex);
    // No recording can be started in this build, so none is ever in progress.
    (void)kRecordingWait;
    return std::unexpected(EngineError(EngineError::NotRecording{}));
}

void Engine::ensure_reference() {
    // The echo-reference helper only serves an echo stage, which this chain
    // does not build; there is nothing to start.
}

// ---- status -----------------------------------------------------------------

status::EngineStatus Engine::status() const {
    collect_retired();
    const Inner& in = *inner_;
    const shared::Shared& sh = *in.shared;
    constexpr auto relaxed = std::memory_order_relaxed;
    status::EngineStatus st;

    std::shared_ptr<const devices::Ready> ready = sh.current();
    if (!ready) ready = in.ready;
    const auto& is = *ready->input_stats;
    const auto& os = *ready->output_stats;
    const std::uint64_t in_overflow = is.dropped_samples.load(relaxed);
    const std::uint64_t in_xruns = is.xruns.load(relaxed);
    const std::uint32_t in_last = is.last_callback_frames.load(relaxed);
    const std::uint64_t out_overflow = os.dropped_samples.load(relaxed);
    const std::uint64_t out_zero = os.zero_filled_samples.load(relaxed);
    const std::uint64_t out_xruns = os.xruns.load(relaxed);
    const std::uint32_t out_last = os.last_callback_frames.load(relaxed);
    const std::uint64_t out_trims = os.fill_trims.load(relaxed);
    const std::uint64_t out_trimmed = os.trimmed_samples.load(relaxed);
    const shared::Carried carried = sh.carried();

    auto device = [](const devices::DeviceSide& side, std::uint32_t callback) {
        return status::DeviceStatus{side.name, side.buffer, side.rate, callback, side.channels};
    };
    st.input = device(ready->input_info, in_last);
    st.output = device(ready->output_info, out_last);
    st.hop = in.hop;

    const std::uint8_t suppressor = sh.suppressor_state.load(relaxed);
    st.suppressor_state = suppressor > 4 ? 0 : suppressor;
    const std::uint64_t published = sh.echo.pipeline_latency.load(relaxed);
    const std::uint64_t pipeline_latency = published != 0 ? published - 1 : ready->pipeline_latency;
    const std::uint64_t shared_out = sh.output_latency.load(relaxed);
    const std::uint64_t output_latency = shared_out != 0 ? shared_out : ready->output_latency;

    st.controls = controls();

    auto callback = [](double avg, std::uint32_t last, std::uint32_t buffer) -> double {
        if (avg >= 1.0) return std::trunc(avg);
        if (last > 0) return last;
        return buffer;
    };
    const double c_in = callback(sh.input_callback_avg.load(relaxed), in_last, ready->input_buffer_frames);
    const double c_out =
        callback(sh.output_callback_avg.load(relaxed), out_last, ready->output_buffer_frames);

    // Echo: this chain has no echo stage.
    st.echo.strength = st.controls.echo_strength;
    // Without an echo stage a sent switch cannot turn echo cancellation on.
    st.echo.enabled = in.has_echo && st.controls.echo_cancellation;
    st.echo.available = in.has_echo;
    st.echo_delay_ms = static_cast<double>(sh.echo.extra_delay_samples.load(relaxed)) * 1000.0 / 48000.0;
    st.reference_latency_ms = sh.echo.capture_latency_ms.load(relaxed);
    st.lead_excess_ms = sh.echo.lead_excess_ms.load(relaxed);
    st.reference_buffer_frames = sh.echo.buffer_frames.load(relaxed);

    switch (sh.run_state()) {
        case shared::RunState::Running:
            st.state = status::Running{};
            break;
        case shared::RunState::Failed:
            st.state = status::Failed{sh.failure()};
            break;
        default:
            st.state = status::Stopped{};
    }
    st.model = in.model;
    st.suppressor_error = sh.suppressor_error();
    st.suppressor_errors = sh.suppressor_errors.load(relaxed);
    st.warnings = sh.warnings();
    // Counted on the processing thread, worded here: one warning however often it happened.
    if (const std::uint64_t clipped = sh.suppressor_clipped_hops.load(relaxed); clipped > 0) {
        st.warnings.push_back(fmt::format(
            "Possible clipping detected in the microphone input ({} hops); lower the input level", clipped));
    }
    const std::uint8_t rt = sh.realtime.load(relaxed);
    if (rt == 1) st.realtime = true;
    if (rt == 2) st.realtime = false;
    if (auto rec = sh.recovery()) {
        const auto now = Clock::now();
        const auto since =
            now > rec->since ? std::chrono::duration_cast<std::chrono::milliseconds>(now - rec->since).count()
                             : 0;
        st.recovery = status::RecoveryStatus{rec->device, static_cast<std::uint64_t>(since), rec->attempts,
                                             rec->fallback_used};
    }
    st.recoveries = sh.recoveries.load(relaxed);
    st.simulated = in.simulated;
    st.recording = in.recording_active.load(std::memory_order_acquire);
    st.ducking_active = sh.ducking_active.load(relaxed);
    st.voice_gain_reduction_db = sh.voice_gain_reduction_db.load(relaxed);
    st.agc_gain_db = sh.agc_gain_db.load(relaxed);
    st.limiter_gain_reduction_db = sh.limiter_gain_reduction_db.load(relaxed);
    st.speech_level_db = sh.speech_level.load(relaxed) - 120.0f;
    st.input_peak = sh.input_peak.load(relaxed);
    st.output_peak = sh.output_peak.load(relaxed);
    st.speech_hops = sh.speech_hops.load(relaxed);
    st.hot_input_hops = sh.hot_input_hops.load(relaxed);
    st.clip_events = sh.clip_events.load(relaxed);
    st.output_hops = sh.output_hops.load(relaxed);
    st.input_trims = sh.input_trims.load(relaxed);
    st.passes = sh.passes.load(relaxed);
    st.input_trimmed_samples = sh.input_trimmed_samples.load(relaxed);

    const double out_rate = std::max<std::uint32_t>(ready->output_rate, 1);
    st.output_fill_trims = carried.output_trims + out_trims;
    st.output_trimmed_ms = carried.output_trimmed_ms + static_cast<double>(out_trimmed) * 1000.0 / out_rate;
    st.input_overflow_samples = carried.input_overflow_samples + in_overflow;
    st.output_underrun_samples = carried.output_underrun_samples + out_zero;
    st.output_overflow_samples = carried.output_overflow_samples + out_overflow;
    st.input_xruns = carried.input_xruns + in_xruns;
    st.output_xruns = carried.output_xruns + out_xruns;
    st.drift_ppm = static_cast<double>(sh.drift_ppb.load(relaxed)) / 1000.0;
    st.output_fill_ms = static_cast<double>(sh.output_fill.load(relaxed)) * 1000.0 / out_rate;

    status::LatencyInputs li;
    li.input_callback = c_in;
    li.output_callback = c_out;
    li.input_rate = ready->input_rate;
    li.output_rate = ready->output_rate;
    li.hop = in.hop;
    li.input_resampler_delay = ready->input_resampler_delay;
    li.output_resampler_delay = ready->output_resampler_delay;
    li.pipeline_latency = pipeline_latency;
    li.output_latency = output_latency;
    li.input_fill_avg = sh.input_fill_avg.load(relaxed);
    li.output_fill_avg = sh.output_fill_avg.load(relaxed);
    st.latency = status::latency_parts(li);
    st.latency_ms = 0.0;
    for (double part : st.latency) st.latency_ms += part;
    return st;
}

}  // namespace audio_engine::engine
