// Whether a virtual microphone is there and how the user should wire it: the
// device to choose as this program's output, the name call applications show
// as the microphone, and the next steps. The answer of the setup guide's
// virtual-microphone check; `inspect` is a pure function of its arguments.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controller/devices/records.hpp"
#include "virtual_mic/status.hpp"

namespace virtualmic {

struct VirtualMicInfo {
    std::string platform;
    virtual_mic::status::VirtualMicKind kind = virtual_mic::status::VirtualMicKind::None;
    bool installed = false;
    std::optional<std::string> output_device;   // choose this as the output
    std::optional<std::string> app_input_name;  // call applications show this microphone
    std::vector<std::string> expected_names;
    bool can_run_setup = false;
    bool output_is_virtual = false;
    bool feedback_risk = false;
    std::optional<std::string> selected_output;
    std::string hint;
    std::vector<std::string> steps;
    std::vector<std::string> docs;
    bool simulated = false;
    friend bool operator==(const VirtualMicInfo&, const VirtualMicInfo&) = default;

    // Every key, in the record's order.
    std::string to_json() const;
};

// "blackHole", "pipeWire", "windowsDriver", "vbCable", "none".
std::string_view kind_text(virtual_mic::status::VirtualMicKind kind);

// Relates the Linux detection to the input and output settings.
// `setup_tool` tells whether the devices can be made here (see
// `setup_tool_found`) and the devices are real.
VirtualMicInfo inspect(const devices::Devices& devices, const std::optional<std::string>& input_setting,
                       const std::optional<std::string>& output_setting, bool simulated, bool setup_tool);

// Whether an executable `pactl` is on the PATH.
bool pactl_on_path();

inline constexpr std::string_view kSetupScriptName = "setup-virtual-mic.sh";

// The setup script beside the program, or in ../share/vellumix or
// ../lib/vellumix from its folder.
std::optional<std::filesystem::path> find_setup_script(const std::filesystem::path& program_dir);
std::optional<std::filesystem::path> find_setup_script();

// Whether the setup could run: `pactl` on the PATH and the setup script found
// from `program_dir` (by default the running program's folder).
bool setup_tool_found(const std::filesystem::path& program_dir);
bool setup_tool_found();

}  // namespace virtualmic
