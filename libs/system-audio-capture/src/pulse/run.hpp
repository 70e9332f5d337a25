// The body of the "system-audio-capture" thread.
#pragma once
#include <atomic>
#include <memory>

#include "system_audio_capture/ring.hpp"
#include "system_audio_capture/status.hpp"

namespace system_audio_capture::pulse {

void run(status::CaptureConfig config, ring::ReferenceSink sink, std::shared_ptr<ring::Shared> shared,
         const std::atomic<bool>& stop);

}  // namespace system_audio_capture::pulse
