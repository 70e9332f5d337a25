/*
 * Both ways of starting a capture return a handle that owns the session and a reader for its
 * samples. The system path passes the request on, while the simulated one builds a ring and status
 * block itself and leaves the feeding to push_at and set_state. The simulation and its handles
 * share one Inner, whose settings, session and configs each have their own mutex. Where two are
 * held, the settings mutex is taken first.
 */
#include "system_audio_capture/backend.hpp"

#include "system_audio_capture/capture.hpp"

namespace system_audio_capture::backend {

using status::CaptureState;

Started SystemBackend::start(status::CaptureConfig config) {
    auto [capture, reader] = SystemAudioCapture::start(std::move(config));
    return {std::move(capture), std::move(reader)};
}

SimulatedCapture::SimulatedCapture() : inner_(std::make_shared<Inner>()) {}

Started SimulatedCapture::start(status::CaptureConfig config) {
    auto [handle, reader] = start_session(std::move(config));
    return {std::move(handle), std::move(reader)};
}

std::pair<std::unique_ptr<SimulatedHandle>, ring::ReferenceReader> SimulatedCapture::start_session(
    status::CaptureConfig config) {
    auto shared = std::make_shared<ring::Shared>();
    auto [sink, reader] = ring::new_ring(config.ring_capacity, shared);
    const std::uint64_t id = inner_->sessions_started.fetch_add(1) + 1;
    {
        std::lock_guard lock(inner_->configs_mutex);
        inner_->configs.push_back(std::move(config));
    }
    {
        std::lock_guard lock(inner_->settings_mutex);
        // Filled in before the session is stored or the reader returned, so the reader starts from
        // the latest settings and not from blank status.
        apply(inner_->settings, *shared);
    }
    {
        std::lock_guard lock(inner_->session_mutex);
        inner_->session.emplace(Session{id, shared, std::move(sink)});
    }
    return {std::make_unique<SimulatedHandle>(inner_, std::move(shared), id), std::move(reader)};
}

std::uint32_t SimulatedCapture::rate() const {
    std::lock_guard lock(inner_->settings_mutex);
    return inner_->settings.rate;
}

bool SimulatedCapture::push_at(std::uint64_t now_ns, std::span<const float> samples) {
    std::lock_guard lock(inner_->session_mutex);
    if (!inner_->session) return false;
    inner_->session->sink.push_block(now_ns, samples);
    return true;
}

void SimulatedCapture::set_state(CaptureState state, std::string message) {
    // The settings are kept even with no session running, and the next start_session applies them.
    // Their lock stays held while apply reads them; code that took the two locks in the opposite
    // order could deadlock with this.
    std::lock_guard settings_lock(inner_->settings_mutex);
    inner_->settings.state = state;
    inner_->settings.message = std::move(message);
    std::lock_guard session_lock(inner_->session_mutex);
    if (inner_->session) apply(inner_->settings, *inner_->session->shared);
}

std::uint64_t SimulatedCapture::sessions_started() const { return inner_->sessions_started.load(); }

std::uint64_t SimulatedCapture::sessions_ended() const { return inner_->sessions_ended.load(); }

std::vector<status::CaptureConfig> SimulatedCapture::configs() const {
    std::lock_guard lock(inner_->configs_mutex);
    return inner_->configs;
}

// The caller holds the settings mutex. The rate is given only while Running: a rate of 48000 with
// state Failed is stored as 0. The state is written after the figures that belong to it.
void SimulatedCapture::apply(const Settings& settings, ring::Shared& shared) {
    constexpr auto relaxed = std::memory_order_relaxed;
    shared.sample_rate.store(settings.state == CaptureState::Running ? settings.rate : 0, relaxed);
    shared.channels.store(1, relaxed);
    shared.update_meta(ring::meta_change::Simulated{"simulated", settings.label, settings.message});
    shared.input_latency_ns.store(0, relaxed);
    shared.output_latency_ns.store(settings.output_latency_ns, relaxed);
    shared.set_state(settings.state);
}

SimulatedHandle::SimulatedHandle(std::shared_ptr<Inner> inner, std::shared_ptr<ring::Shared> shared,
                                 std::uint64_t id)
    : inner_(std::move(inner)), shared_(std::move(shared)), id_(id) {}

SimulatedHandle::~SimulatedHandle() {
    {
        std::lock_guard lock(inner_->session_mutex);
        // Ids count up from 1 and tell the handles apart. If session 2 has replaced session 1,
        // destroying handle 1 finds id 2 here and leaves the newer session alone.
        if (inner_->session && inner_->session->id == id_) inner_->session.reset();
    }
    shared_->set_state(CaptureState::Stopped);
    inner_->sessions_ended.fetch_add(1);
}

}  // namespace system_audio_capture::backend
