// The capture of the computer's own output on Linux: a handle that owns one
// background thread, "system-audio-capture", which keeps a record stream on
// the right monitor running for as long as the handle lives (on PipeWire's
// own interface where the audio host is PipeWire and the target is not a
// set of processes, else on PulseAudio's). It
// follows the default output, refuses the outputs that carry our own
// processed microphone, and retries every failure after a pause. Dropping the
// handle stops the thread (waiting at most 2 s, then detaching it).
#pragma once
#include <atomic>
#include <memory>
#include <thread>
#include <utility>

#include "system_audio_capture/backend.hpp"
#include "system_audio_capture/ring.hpp"
#include "system_audio_capture/status.hpp"

namespace system_audio_capture {

// The backend name in every status of this capture: through the PulseAudio
// interface, or PipeWire's own.
inline constexpr std::string_view kPulseBackend = "pulseaudio-monitor";
inline constexpr std::string_view kPipeWireBackend = "pipewire-monitor";

class SystemAudioCapture final : public backend::ReferenceHandle {
public:
    static std::pair<std::unique_ptr<SystemAudioCapture>, ring::ReferenceReader> start(
        status::CaptureConfig config);

    ~SystemAudioCapture() override;
    SystemAudioCapture(const SystemAudioCapture&) = delete;
    SystemAudioCapture& operator=(const SystemAudioCapture&) = delete;

    status::CaptureStatus status() const override { return shared_->snapshot(); }

private:
    struct Worker {
        std::shared_ptr<std::atomic<bool>> stop;
        std::shared_ptr<std::atomic<bool>> finished;
        std::thread thread;
    };
    explicit SystemAudioCapture(std::shared_ptr<ring::Shared> shared) : shared_(std::move(shared)) {}

    std::shared_ptr<ring::Shared> shared_;
    Worker worker_;
};

}  // namespace system_audio_capture
