/*
 * Works out whether a virtual microphone is set up and what the user should do next, as a record
 * that can be written to JSON. inspect feeds both device lists to the detector, looks up the
 * chosen devices, fills in the facts and then picks the steps for one of four cases: simulated,
 * setup needed, own output or another one. The remaining functions find out whether the setup
 * script can be run, which takes both pactl and the script; a caller can pass their answer to
 * inspect as setup_tool.
 */
#include "controller/devices/virtualmic.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "audio_core/device_names.hpp"
#include "controller/devices/checks.hpp"
#include "controller/devices/source.hpp"
#include "records/json_writer.hpp"
#include "virtual_mic/detect.hpp"
#include "virtual_mic/platform.hpp"
#include "vlmx/program_path.hpp"

namespace virtualmic {
namespace {

using virtual_mic::status::VirtualMicKind;
namespace io = audio_io::device;

constexpr std::string_view kMicName = "Vellumix Microphone";
constexpr std::string_view kDocs = "README.md";

// The pair works as a loop-through: the app plays into the null sink vellumix, and vellumix_mic
// offers that sink's monitor as a microphone. The sink is loaded first because the remap source
// names its monitor as master.
std::vector<std::string> setup_steps() {
    return {
        "Recommended: create the virtual microphone with platform/linux/setup-virtual-mic.sh (it needs pactl "
        "from pulseaudio-utils, and works with PulseAudio and with PipeWire through pipewire-pulse), then "
        "press Check again.",
        "Or make it by hand in a terminal: pactl load-module module-null-sink sink_name=vellumix rate=48000 "
        "channels=1 sink_properties='device.description=\"Vellumix Output\"', then pactl load-module "
        "module-remap-source source_name=vellumix_mic master=vellumix.monitor "
        "source_properties='device.description=\"Vellumix Microphone\"', then press Check again.",
        "Back here, choose \"Vellumix Output\" as the output device.",
        "In Zoom, Meet or your recorder, choose \"Vellumix Microphone\" as the microphone.",
    };
}

// The pointer leads into rows and holds only while that vector is alive and unchanged. Null stands
// for no id as well as for no match.
const devices::DeviceInfo* by_id(const std::vector<devices::DeviceInfo>& rows,
                                 const std::optional<std::string>& id) {
    if (!id) return nullptr;
    for (const auto& row : rows) {
        if (row.id == *id) return &row;
    }
    return nullptr;
}

// The default input stands in only when nothing is saved. A saved id that is not listed gives
// null, so that no other device is judged in its place.
const devices::DeviceInfo* selected_input(const devices::Devices& devices,
                                          const std::optional<std::string>& setting) {
    if (setting) return by_id(devices.inputs, setting);
    for (const auto& row : devices.inputs) {
        if (row.is_default) return &row;
    }
    return nullptr;
}

}  // namespace

// These strings end up in the JSON, so changing one changes what its readers receive.
std::string_view kind_text(VirtualMicKind kind) {
    switch (kind) {
        case VirtualMicKind::BlackHole:
            return "blackHole";
        case VirtualMicKind::PipeWire:
            return "pipeWire";
        case VirtualMicKind::WindowsDriver:
            return "windowsDriver";
        case VirtualMicKind::VbCable:
            return "vbCable";
        case VirtualMicKind::None:
            return "none";
    }
    // Reached only by a value outside the enumerators. With no default case above, a compiler can
    // warn when a new kind is not handled.
    return "none";
}

VirtualMicInfo inspect(const devices::Devices& devices, const std::optional<std::string>& input_setting,
                       const std::optional<std::string>& output_setting, bool simulated, bool setup_tool) {
    std::vector<io::DeviceInfo> rows;
    rows.reserve(devices.inputs.size() + devices.outputs.size());
    // Inputs and outputs go into one list, so the direction set here is what tells them apart for
    // the detector.
    const auto add = [&](const std::vector<devices::DeviceInfo>& list, io::Direction direction) {
        for (const auto& d : list) {
            rows.push_back({.id = d.id,
                            .name = d.name,
                            .default_format = std::nullopt,
                            .direction = direction,
                            .is_default = d.is_default});
        }
    };
    add(devices.inputs, io::Direction::Input);
    add(devices.outputs, io::Direction::Output);
    const auto found =
        virtual_mic::detect::detect_for(static_cast<std::uint8_t>(virtual_mic::Platform::Linux), rows);

    // Unlike the input, an unset output does not fall back to the default device: output is then
    // null, and output_is_virtual and feedback_risk both come out false.
    const auto* output = by_id(devices.outputs, output_setting);
    const auto* input = selected_input(devices, input_setting);

    VirtualMicInfo info;
    info.platform = "linux";
    info.kind = found.kind;
    info.installed = found.ready;
    info.output_device = found.output_name;
    info.app_input_name = found.mic_name;
    info.expected_names = {std::string(kMicName)};
    // Setup is not offered with simulated devices, even when the tool is there.
    info.can_run_setup = setup_tool && !simulated;
    // The match is by name, so a chosen output with another id but the same name counts as well.
    info.output_is_virtual = output && found.output_name && output->name == *found.output_name;
    info.feedback_risk =
        output && input && audio_core::device_names::feedback_risk(input->name, output->name);
    if (output) info.selected_output = output->name;
    info.hint = found.message;
    info.docs = {std::string(kDocs)};
    info.simulated = simulated;

    // Simulated devices stand for the pair: the simulated output is the one
    // to choose, and nothing needs setting up.
    const auto* simulated_output =
        simulated ? by_id(devices.outputs, std::string(devices::kSimulatedOutputId)) : nullptr;
    // A pair that the detector finds takes precedence, even in simulated mode; this branch covers
    // only the case without one.
    if (!found.ready && simulated_output) {
        info.installed = true;
        info.output_device = simulated_output->name;
        // Both pointers lead into devices.outputs, so equal addresses mean the same row. With no
        // output chosen, null does not match.
        info.output_is_virtual = output == simulated_output;
        info.steps = {
            fmt::format("In Devices, choose \"{}\" as the output device.", simulated_output->name),
            "Press Start.",
        };
        return info;
    }
    if (!found.ready) {
        info.steps = setup_steps();
        return info;
    }
    // The detected name alone does not settle which wording fits: a row must carry that name and
    // also pass the own-output check. Only then can the steps name the microphone outright instead
    // of using the detected one.
    bool own_listed = false;
    for (const auto& d : devices.outputs) {
        if (found.output_name && d.name == *found.output_name && devices::is_own_output(d.id, d.name)) {
            own_listed = true;
            break;
        }
    }
    if (own_listed) {
        info.steps = {
            // The output here is the null sink, not the microphone call apps see.
            fmt::format("In Devices, choose \"{}\" as the output device.", *found.output_name),
            "Press Start.",
            "In Zoom, Meet or your recorder, choose \"Vellumix Microphone\" as the microphone.",
        };
    } else {
        info.steps = {
            fmt::format("In Devices, choose \"{}\" as the output device.", found.output_name.value_or("")),
            "Press Start.",
            fmt::format("In Zoom, Meet or your recorder, choose \"{}\" as the microphone.",
                        found.mic_name.value_or("")),
        };
    }
    return info;
}

std::string VirtualMicInfo::to_json() const {
    api::JsonWriter w;
    // Writes one array as the value of the key given just before, so a call must directly follow
    // its w.key.
    const auto texts = [&](const std::vector<std::string>& list) {
        w.begin_array();
        for (const auto& t : list) w.string(t);
        w.end_array();
    };
    w.begin_object();
    w.key("platform").string(platform);
    w.key("kind").string(kind_text(kind));
    w.key("installed").boolean(installed);
    w.key("outputDevice").optional_string(output_device);
    w.key("appInputName").optional_string(app_input_name);
    w.key("expectedNames");
    texts(expected_names);
    w.key("canRunSetup").boolean(can_run_setup);
    w.key("outputIsVirtual").boolean(output_is_virtual);
    w.key("feedbackRisk").boolean(feedback_risk);
    w.key("selectedOutput").optional_string(selected_output);
    w.key("hint").string(hint);
    w.key("steps");
    texts(steps);
    w.key("docs");
    texts(docs);
    w.key("simulated").boolean(simulated);
    w.end_object();
    return w.take();
}

bool pactl_on_path() { return vlmx::find_on_path("pactl").has_value(); }

// The first match wins: beside the program, then under share, then under lib. From /usr/bin the
// second candidate lies in /usr/bin/../share/vellumix and is returned in the shorter form, in
// /usr/share/vellumix.
std::optional<std::filesystem::path> find_setup_script(const std::filesystem::path& program_dir) {
    for (const auto& candidate :
         {program_dir / kSetupScriptName, program_dir / "../share/vellumix" / kSetupScriptName,
          program_dir / "../lib/vellumix" / kSetupScriptName}) {
        // With an error_code the check does not throw on a missing or unreadable directory; it
        // gives false, and the next candidate is tried.
        std::error_code error;
        if (std::filesystem::is_regular_file(candidate, error)) return candidate.lexically_normal();
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> find_setup_script() {
    std::error_code error;
    // The link leads to the executable itself, so the search depends neither on the working
    // directory nor on a symlink used to start the program.
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    return find_setup_script(program.parent_path());
}

bool setup_tool_found(const std::filesystem::path& program_dir) {
    // The pactl check comes first; when it fails, the script is not looked for.
    return pactl_on_path() && find_setup_script(program_dir).has_value();
}

bool setup_tool_found() { return pactl_on_path() && find_setup_script().has_value(); }

}  // namespace virtualmic
