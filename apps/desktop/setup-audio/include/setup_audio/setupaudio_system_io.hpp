// The setup guide's audio I/O on the sound server's devices (PulseAudio, or
// PipeWire through pipewire-pulse): capture and playback paths of the device
// layer, found by exact device id or as the system default.
#pragma once
#include <string_view>

#include "setup_audio/setupaudio_io.hpp"

namespace setupaudio {

// The product's virtual microphone, by id ("com.vellumix.mic", also after a
// prefix and ":") or by its name "Vellumix Microphone" in any ASCII case.
bool is_own_mic(std::string_view id, std::string_view name);

class SystemIo final : public SetupIo {
public:
    std::expected<std::unique_ptr<FrameSource>, std::string> open_input(const std::optional<std::string>& id,
                                                                        std::size_t hop) override;
    std::expected<std::unique_ptr<FrameSink>, std::string> open_output(const std::optional<std::string>& id,
                                                                       std::size_t hop) override;
    std::expected<std::unique_ptr<FrameSource>, std::string> open_virtual_mic(std::size_t hop) override;
};

}  // namespace setupaudio
