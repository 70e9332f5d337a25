// What the processing-mode governor publishes (ProcessingInfo) and what the
// windows, the tray and the HUD show of it (ProcessingState: the info with
// its phase and one-line status).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace processing {

enum class ProcessingMode : std::uint8_t { Automatic = 0, AlwaysOn = 1, Off = 2 };
enum class Quality : std::uint8_t { Eco = 0, Max = 1 };
enum class ReaderActive : std::uint8_t { No = 0, Yes = 1, Unknown = 2 };
enum class ProcessingPhase : std::uint8_t {
    Off = 0,
    Sleeping = 1,
    Waking = 2,
    InCall = 3,
    Ending = 4,
    On = 5,
    Problem = 6,
};

struct ProcessingInfo {
    ProcessingMode mode = ProcessingMode::Automatic;
    ProcessingMode last_on_mode = ProcessingMode::Automatic;
    Quality quality = Quality::Eco;
    ReaderActive reader_active = ReaderActive::Unknown;
    bool ending = false;
    bool detection_unavailable = false;
    std::string shortcut;
    std::optional<std::string> shortcut_error;
    std::optional<std::string> problem;
    friend bool operator==(const ProcessingInfo&, const ProcessingInfo&) = default;
};

struct ProcessingState {
    ProcessingInfo info;
    std::string status_line;
    bool on = false;
    ProcessingPhase phase = ProcessingPhase::Off;

    // `engine_state`: 0 stopped, 1 starting, 2 running, 3 failed.
    static ProcessingState make(const ProcessingInfo& info, std::uint8_t engine_state);
    friend bool operator==(const ProcessingState&, const ProcessingState&) = default;
};

ProcessingPhase phase_of(const ProcessingInfo& info, std::uint8_t engine_state);
std::string status_line(ProcessingMode mode, ProcessingPhase phase);

}  // namespace processing
