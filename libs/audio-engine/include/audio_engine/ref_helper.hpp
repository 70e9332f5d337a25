// The echo reference helper: a thread ("vlmx-ref") that owns the system-audio
// capture session while the reference is wanted, turns its ring into a
// reference converter for the processing thread, refuses a default output
// that is our own virtual microphone, and reports capture problems as
// warnings and status. Converters travel to the processing thread and back
// through two rings of two; the processing thread's end is ReferenceFeed.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio_engine/ref_converter.hpp"
#include "audio_engine/shared.hpp"
#include "system_audio_capture/backend.hpp"
#include "vlmx/spsc_ring.hpp"

namespace audio_engine::ref_helper {

// Set by the engine and the processing thread, read by the helper.
struct HelperFlags {
    std::atomic<bool> has_echo{false};
    std::atomic<bool> wanted{false};
    std::atomic<bool> stop{false};
    std::atomic<bool> return_converter{false};
};

// A converter with the number of the capture session it was made from.
using ConverterBox = std::unique_ptr<ref_converter::ReferenceConverter>;

// One direction of converter hand-over: one pusher, one popper. Owns what
// is still inside when it goes.
class ConverterRing {
public:
    ConverterRing() : ring_(2) {}
    ~ConverterRing();
    ConverterRing(const ConverterRing&) = delete;
    ConverterRing& operator=(const ConverterRing&) = delete;
    // Hands the box back when the ring is full.
    ConverterBox push(ConverterBox box);
    ConverterBox pop();

private:
    vlmx::SpscRing<ref_converter::ReferenceConverter*> ring_;
};

struct HelperInit {
    std::shared_ptr<shared::Shared> shared;
    std::shared_ptr<HelperFlags> flags;
    std::shared_ptr<system_audio_capture::backend::ReferenceBackend> backend;
    std::function<std::optional<std::string>()> default_output_name;
    std::shared_ptr<ConverterRing> to_worker;
    std::shared_ptr<ConverterRing> from_worker;
    ref_converter::ConverterSettings settings;
    std::optional<std::uint32_t> reference_buffer_frames = 128;
    bool allow_permission_prompt = true;
    bool guard_default_output = true;
};

// The warning for a capture that lacks its permission, with the capture's detail.
std::string echo_warning_permission_denied(std::string_view detail);

class Helper {
public:
    explicit Helper(HelperInit init) : init_(std::move(init)) {}
    // The helper thread's body; returns once the stop flag is set.
    void run();
    // One round of run() (for tests): returns how long to park.
    std::chrono::milliseconds step();
    void end_session();
    std::vector<std::string> exclude_list() const;

private:
    struct Session {
        std::unique_ptr<system_audio_capture::backend::ReferenceHandle> handle;
        std::optional<system_audio_capture::ring::ReferenceReader> reader;  // none while its converter is out
        std::uint64_t number = 0;
    };

    void take_back_returned();
    void publish(shared::ReferenceState state, std::string message,
                 std::optional<system_audio_capture::status::CaptureStatus> capture = std::nullopt);
    void warn_state(shared::ReferenceState state, const std::string& message);
    bool default_output_blocked();

    HelperInit init_;
    std::optional<std::string> blocked_output_;
    std::optional<std::chrono::steady_clock::time_point> checked_at_;
    std::optional<Session> session_;
    std::uint64_t sessions_ = 0;
    bool warned_ = false;
    bool unavailable_warned_ = false;
    bool return_pending_ = false;
    shared::ReferenceState last_state_ = shared::ReferenceState::Idle;
};

// The running helper thread; stopping it sets the stop flag and joins, or
// detaches it after 3.5 s.
class RefHelper {
public:
    // None when the thread cannot be started (logged).
    static std::unique_ptr<RefHelper> spawn(HelperInit init);
    ~RefHelper();

private:
    RefHelper() = default;
    std::shared_ptr<HelperFlags> flags_;
    std::shared_ptr<std::atomic<bool>> finished_;
    std::thread thread_;
};

}  // namespace audio_engine::ref_helper
