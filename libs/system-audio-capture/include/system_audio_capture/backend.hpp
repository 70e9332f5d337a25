// Sources of the echo reference. A backend starts a session and hands back a
// handle (status, and dropping it stops the session) plus the reader end of
// the session's reference ring.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "system_audio_capture/ring.hpp"
#include "system_audio_capture/status.hpp"

namespace system_audio_capture::backend {

// A running session. Dropping it stops the session; its reader may outlive
// it and simply receives no more samples.
class ReferenceHandle {
public:
    virtual ~ReferenceHandle() = default;
    virtual status::CaptureStatus status() const = 0;
};

using Started = std::pair<std::unique_ptr<ReferenceHandle>, ring::ReferenceReader>;

class ReferenceBackend {
public:
    virtual ~ReferenceBackend() = default;
    // Never fails: a source that cannot capture still returns a handle whose
    // status says why, and a reader that stays empty.
    virtual Started start(status::CaptureConfig config) = 0;
};

// The capture of the computer's own output: each session is a
// SystemAudioCapture (a PulseAudio monitor recorded on its own thread).
class SystemBackend final : public ReferenceBackend {
public:
    Started start(status::CaptureConfig config) override;
};

// What every simulated session reports.
struct Settings {
    std::string message;
    std::string label = "Simulated system audio";
    std::uint64_t output_latency_ns = 0;
    std::uint32_t rate = 48000;
    status::CaptureState state = status::CaptureState::Running;
};

struct Session {
    std::uint64_t id = 0;  // 1 for the first session
    std::shared_ptr<ring::Shared> shared;
    ring::ReferenceSink sink;
};

struct Inner {
    std::mutex settings_mutex;  // taken before session_mutex when both are needed
    Settings settings;
    std::mutex session_mutex;
    std::optional<Session> session;
    std::atomic<std::uint64_t> sessions_started{0};
    std::atomic<std::uint64_t> sessions_ended{0};
    std::mutex configs_mutex;
    std::vector<status::CaptureConfig> configs;
};

class SimulatedHandle;

// A reference source without hardware: a feeding thread pushes time-stamped
// blocks with push_at, and the current session's reader receives them.
// Copies share one source. Any thread may call anything, but push_at takes a
// mutex, so never from a real-time callback.
class SimulatedCapture final : public ReferenceBackend {
public:
    SimulatedCapture();

    Started start(status::CaptureConfig config) override;
    // Starts a session; a previous one is replaced and its reader gets nothing more.
    std::pair<std::unique_ptr<SimulatedHandle>, ring::ReferenceReader> start_session(
        status::CaptureConfig config);

    std::uint32_t rate() const;
    // Writes one block into the current session; false when there is none.
    bool push_at(std::uint64_t now_ns, std::span<const float> samples);
    // Changes what every session reports, the current one included.
    void set_state(status::CaptureState state, std::string message);

    std::uint64_t sessions_started() const;
    std::uint64_t sessions_ended() const;
    // Every configuration passed to start, in order.
    std::vector<status::CaptureConfig> configs() const;

    // Copies the settings into a session's status.
    static void apply(const Settings& settings, ring::Shared& shared);

private:
    std::shared_ptr<Inner> inner_;
};

class SimulatedHandle final : public ReferenceHandle {
public:
    SimulatedHandle(std::shared_ptr<Inner> inner, std::shared_ptr<ring::Shared> shared, std::uint64_t id);
    SimulatedHandle(const SimulatedHandle&) = delete;
    SimulatedHandle& operator=(const SimulatedHandle&) = delete;
    ~SimulatedHandle() override;

    status::CaptureStatus status() const override { return shared_->snapshot(); }
    std::uint64_t id() const { return id_; }

private:
    std::shared_ptr<Inner> inner_;
    std::shared_ptr<ring::Shared> shared_;
    std::uint64_t id_;
};

}  // namespace system_audio_capture::backend
