// The result of virtual-microphone detection: which loopback driver is there,
// which device names the user has to choose, and what to do when something is
// missing.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace virtual_mic::status {

enum class VirtualMicKind : std::uint8_t {
    BlackHole = 0,  // the macOS kind: our own driver or BlackHole
    PipeWire = 1,   // Linux devices made with pactl (PipeWire or PulseAudio)
    WindowsDriver = 2,
    VbCable = 3,
    None = 4,
};

// Our driver's speaker pair on macOS: a speaker output and the input that
// returns what is played to it.
struct SpeakerPairStatus {
    std::string message;  // empty, or the partial-pair text
    std::optional<std::string> speaker_name;
    std::optional<std::string> speaker_id;
    std::optional<std::string> return_name;
    std::optional<std::string> return_id;
    bool complete = false;
    friend bool operator==(const SpeakerPairStatus&, const SpeakerPairStatus&) = default;
};

struct VirtualMicStatus {
    SpeakerPairStatus speakers;              // filled on macOS only
    std::string message;                     // one guidance sentence
    std::optional<std::string> output_name;  // the device the program plays into
    std::optional<std::string> mic_name;     // the device to choose in a call application
    std::optional<std::string> output_id;    // macOS only
    std::optional<std::string> mic_id;       // macOS only
    bool ready = false;
    bool can_run_setup = false;  // Linux only: the setup script can create the devices
    std::uint8_t platform = 3;   // 0 macOS, 1 Windows, 2 Linux, 3 any other
    VirtualMicKind kind = VirtualMicKind::None;
    friend bool operator==(const VirtualMicStatus&, const VirtualMicStatus&) = default;
};

}  // namespace virtual_mic::status
