// The body of the "system-audio-capture" thread on PipeWire's own interface:
// the whole system mix or one output device, recorded from the output's
// monitor and rebuilt when the default output changes. (Single processes are
// recorded through the PulseAudio interface, which pipewire-pulse serves.)
#pragma once
#include <atomic>
#include <memory>

#include "system_audio_capture/ring.hpp"
#include "system_audio_capture/status.hpp"

namespace system_audio_capture::pipewire {

void run(status::CaptureConfig config, ring::ReferenceSink sink, std::shared_ptr<ring::Shared> shared,
         const std::atomic<bool>& stop);

}  // namespace system_audio_capture::pipewire
