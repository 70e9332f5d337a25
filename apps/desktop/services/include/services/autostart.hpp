// Letting processing begin without the user choosing anything: a default
// output for a fresh installation, the warning when another output is used
// while our own is present, the checks that refuse an automatic start that
// would fail or cause feedback, and the automatic start at launch. No state:
// every call reads the controller's current settings and device list.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "controller/devices/output_issue.hpp"
#include "controller/devices/records.hpp"
#include "records/app_state.hpp"
#include "session/settings.hpp"

namespace controller {
class Controller;
}
namespace prefs {
class AppPrefsStore;
}

namespace startup {

inline constexpr std::string_view kNoOutputChosen =
    "No output device is chosen. Choose one in Devices, then press Start.";
inline constexpr std::string_view kOutputNotConnected =
    "The chosen output device is not connected. Connect it or choose another, then press Start.";

// "The output "{}" is a speaker, so the microphone was not started …".
std::string speaker_refusal(std::string_view name);
// "Not started automatically. {}".
std::string note_text(std::string_view reason);

// 0 (our own output) to 4 (any BlackHole); none for a row that is never chosen.
std::optional<std::uint8_t> pick_default_output(const devices::DeviceInfo& row);
// The best-scored output, the earliest of equal scores; none without a candidate.
std::optional<devices::DeviceInfo> best_default_output(const devices::Devices& devices);

// `own_output` and `output_issue` come with the controller, which rechecks the
// output warning itself (controller/devices/output_issue.hpp).

// The automatic-start refusal for these settings and devices, none to allow.
std::optional<std::string> auto_start_refusal(const std::optional<std::string>& output_device,
                                              const devices::Devices& devices);

// Chooses and saves an output when the settings name none: true when one was
// saved. The listing may take seconds, so the settings are read again after
// it and only `outputDevice` changes, and only while it is still unset.
std::expected<bool, std::string> ensure_default_output(controller::Controller& controller);
std::expected<void, std::string> check_auto_start(controller::Controller& controller);
// The note when processing was not started, none when it was.
std::optional<std::string> run_auto_start(controller::Controller& controller, prefs::AppPrefsStore& prefs);

}  // namespace startup
