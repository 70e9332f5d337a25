// What a reference capture session is asked to tap, the states it reports and
// the status snapshot its handle returns. Plain values, safe on any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace system_audio_capture::status {

namespace target {
// A mono tap of the mix of all processes except the excluded ones.
struct SystemMix {
    friend bool operator==(const SystemMix&, const SystemMix&) = default;
};
// The processes playing to one output device, found by a case-insensitive
// substring of its name; no name means the current default output device.
struct OutputDevice {
    std::optional<std::string> name;
    friend bool operator==(const OutputDevice&, const OutputDevice&) = default;
};
// A mono mixdown of the listed processes only.
struct Processes {
    std::vector<std::uint32_t> pids;
    friend bool operator==(const Processes&, const Processes&) = default;
};
}  // namespace target

using Target = std::variant<target::SystemMix, target::OutputDevice, target::Processes>;

// Output devices that carry our own processed microphone: tapping them would
// feed the voice back into its own echo reference.
inline const std::vector<std::string>& default_exclude_devices() {
    static const std::vector<std::string> patterns{"BlackHole", "Vellumix", "CABLE Input", "VB-Audio"};
    return patterns;
}

struct CaptureConfig {
    Target target = target::SystemMix{};
    std::vector<std::uint32_t> exclude_pids;
    std::vector<std::string> exclude_devices = default_exclude_devices();
    std::optional<std::uint32_t> buffer_frames = 128;  // none keeps the device's own
    std::size_t ring_capacity = 96000;                 // samples; at least 64 are kept
    bool exclude_self = true;
    bool allow_permission_prompt = true;

    friend bool operator==(const CaptureConfig&, const CaptureConfig&) = default;
};

enum class CaptureState : std::uint8_t {
    Starting = 0,         // no tap has run yet
    Running = 1,          // samples flowing
    NeedsPermission = 2,  // denied, or undetermined while the prompt is not allowed
    Unsupported = 3,      // no way to capture here
    Failed = 4,           // set-up failed; the capture retries
    Stopped = 5,          // the handle was dropped or the capture ended
};

enum class PermissionState : std::uint8_t {
    Unknown = 0,
    Granted = 1,
    Denied = 2,
    NotDetermined = 3,
};

// Stored bytes as they read back: anything above 5 is Stopped.
constexpr CaptureState capture_state_from_byte(std::uint8_t value) {
    return value <= 4 ? static_cast<CaptureState>(value) : CaptureState::Stopped;
}
// Anything above 3 is Unknown.
constexpr PermissionState permission_state_from_byte(std::uint8_t value) {
    return value <= 3 ? static_cast<PermissionState>(value) : PermissionState::Unknown;
}

// A snapshot of one session, owned by the caller. The counters are read one
// by one, so it is not a single consistent instant.
struct CaptureStatus {
    std::string source;
    std::string message;
    std::vector<std::string> excluded;
    std::string_view backend;  // a static name, empty before the first update
    std::uint64_t samples = 0;
    std::uint64_t overflowed_samples = 0;
    std::uint64_t overflows = 0;
    std::uint64_t gap_samples = 0;
    std::uint64_t blocks = 0;
    std::uint64_t silent_run = 0;
    std::uint64_t rebuilds = 0;
    std::uint64_t input_latency_ns = 0;
    std::uint64_t output_latency_ns = 0;
    std::uint32_t sample_rate = 0;
    float last_peak = 0.0f;
    std::uint32_t buffer_frames = 0;
    std::uint16_t channels = 0;
    bool own_process_excluded = false;
    PermissionState permission = PermissionState::Unknown;
    CaptureState state = CaptureState::Starting;
};

// True when the lower-cased name contains any non-empty lower-cased pattern
// (full Unicode lower-casing). An empty pattern never matches.
bool matches_any(std::string_view name, std::span<const std::string> patterns);

}  // namespace system_audio_capture::status
