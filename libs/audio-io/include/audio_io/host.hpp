// Which audio host to use. Linux offers two: PipeWire through its own
// interface, the default where a PipeWire daemon answers, and PulseAudio
// (which PipeWire also serves through pipewire-pulse) everywhere else.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio_io/error.hpp"

namespace audio_io::host {

enum class AudioHost : std::uint8_t {
    Auto = 0,  // VLMX_AUDIO_HOST decides, then the platform default
    Alsa = 1,
    PulseAudio = 2,
    PipeWire = 3,
    Jack = 4,
    CoreAudio = 5,
    Wasapi = 6,
    Asio = 7,
};

// The name a host kind is matched by ("ALSA", "PulseAudio", ...); empty for Auto.
std::string_view display_name(AudioHost host);

// Trimmed, ASCII case-insensitive whole-word match: "auto", "default" and ""
// give Auto; "pulse" and "pulseaudio" give PulseAudio; unknown text nothing.
std::optional<AudioHost> parse(std::string_view text);

// VLMX_AUDIO_HOST as a host kind; nothing when unset, not UTF-8, Auto, or
// unknown (the last with a warning).
std::optional<AudioHost> audio_host_from_env();

// An opened host: which one, and its id text ("pulseaudio") for device ids.
// Both hosts give ids of that one form (PipeWire's node.name is the name
// pipewire-pulse shows), so stored settings open the same devices whichever
// host runs.
class Host {
public:
    explicit Host(AudioHost kind = AudioHost::PulseAudio) : kind_(kind) {}
    AudioHost kind() const { return kind_; }
    std::string_view name() const { return display_name(kind_); }
    std::string_view id_text() const { return "pulseaudio"; }

private:
    AudioHost kind_;
};

// The names of the hosts this platform offers.
std::vector<std::string_view> available_host_names();

// An explicitly requested host must exist ("audio host {} is not available
// (available: {})"); with Auto, a host named by VLMX_AUDIO_HOST is used when
// available and the default host otherwise: PipeWire when its daemon
// answers, PulseAudio when not.
std::expected<Host, AudioIoError> open_host(AudioHost requested);

}  // namespace audio_io::host
