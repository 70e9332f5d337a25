/*
 * Chooses the input and output device for a start and words the reason when the choice cannot
 * work. check_devices resolves both queries through pick, then rejects a virtual input and, unless
 * feedback is allowed, a pair that risks feedback. It reports only the first problem it meets.
 * is_own_output and is_virtual_input recognise devices by id and by name, since either may be what
 * gives a device away. No device is opened here: the checks work on the rows the caller has
 * already listed.
 */
#include "controller/devices/checks.hpp"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "audio_core/device_names.hpp"
#include "audio_io/device.hpp"
#include "virtual_mic/detect.hpp"
#include "virtual_mic/platform.hpp"
#include "vlmx/text.hpp"

namespace devices {
namespace {

namespace io = audio_io::device;
namespace io_error = audio_io::error;

// The part of an id after its last ':' (the whole id when it has none).
std::string_view id_tail(std::string_view id) {
    // Only the last colon counts: "a:b:c" gives "c", and an id that ends in a colon gives an empty
    // tail.
    const auto colon = id.rfind(':');
    return colon == std::string_view::npos ? id : id.substr(colon + 1);
}

bool has_id(std::string_view id, std::string_view wanted) { return id == wanted || id_tail(id) == wanted; }

// The Linux virtual-microphone pair as the virtual-microphone detection
// recognises it: our null sink and the source remapped from its monitor.
bool linux_pair_member(std::string_view id, std::string_view name, io::Direction direction) {
    const std::array<io::DeviceInfo, 1> one{io::DeviceInfo{.id = std::string(id),
                                                           .name = std::string(name),
                                                           .default_format = std::nullopt,
                                                           .direction = direction}};
    // Only this one row is passed, with the Linux rules whatever the running platform, so the
    // answer depends on this device alone.
    const auto status =
        virtual_mic::detect::detect_for(static_cast<std::uint8_t>(virtual_mic::Platform::Linux), one);
    return direction == io::Direction::Output ? status.output_name.has_value() : status.mic_name.has_value();
}

}  // namespace

std::expected<DeviceInfo, std::string> pick(std::span<const DeviceInfo> rows,
                                            std::optional<std::string_view> query, std::string_view kind) {
    // Any kind other than "input" is treated as output; the same word also goes into the messages.
    const io::Direction direction = kind == "input" ? io::Direction::Input : io::Direction::Output;
    std::vector<io::DeviceInfo> layer_rows;
    layer_rows.reserve(rows.size());
    for (const DeviceInfo& row : rows) {
        layer_rows.push_back({.id = row.id,
                              .name = row.name,
                              .default_format = std::nullopt,
                              .direction = direction,
                              .is_default = row.is_default});
    }
    // layer_rows holds one entry per row in the same order, so the index found in it is valid for
    // rows too. Filtering or sorting while copying would answer the wrong device.
    const auto index = io::select_device_index(layer_rows, direction, query);
    if (index) return rows[*index];
    const io_error::AudioIoError& failure = index.error();
    if (failure.is<io_error::NoDefaultDevice>()) {
        return std::unexpected(fmt::format(
            "No {} device is available. Connect one or choose a device in the device list.", kind));
    }
    if (failure.is<io_error::NoMatch>()) {
        return std::unexpected(std::string(
            kind == "input"
                ? "The selected input device was not found. It may be unplugged. Choose another input device."
                : "The selected output device was not found. It may be unplugged. Choose another output "
                  "device."));
    }
    // Candidates "A" and "B" are shown as "(A, B)", so the user can see which devices the
    // selection matched.
    if (const auto* ambiguous = failure.get_if<io_error::Ambiguous>()) {
        std::string candidates;
        for (const std::string& candidate : ambiguous->candidates) {
            if (!candidates.empty()) candidates += ", ";
            candidates += candidate;
        }
        return std::unexpected(
            fmt::format("More than one {} device matches the selection ({}). Choose one from the list.", kind,
                        candidates));
    }
    return std::unexpected(fmt::format("Could not choose the {} device: {}", kind, failure.message()));
}

std::optional<std::string> check_devices(const Devices& devices, std::optional<std::string_view> input_query,
                                         std::optional<std::string_view> output_query, bool allow_feedback) {
    // The output is resolved first, so when both devices are missing the message is about the
    // output.
    const auto output = pick(devices.outputs, output_query, "output");
    if (!output) return output.error();
    const auto input = pick(devices.inputs, input_query, "input");
    if (!input) return input.error();
    // This comes before the feedback check and does not look at allow_feedback: allowing feedback
    // does not admit a virtual input.
    if (is_virtual_input(input->id, input->name)) {
        return fmt::format(
            "The input \"{}\" is a virtual device. Its audio would loop back into the app output. Choose a "
            "real "
            "microphone such as the computer's built-in microphone.",
            input->name);
    }
    if (!allow_feedback && audio_core::device_names::feedback_risk(input->name, output->name)) {
        return fmt::format(
            "Feedback risk: the microphone \"{}\" and the output \"{}\" are both built in, so your voice "
            "would play "
            "from the speakers and be picked up again. Use headphones or Vellumix as the output, or allow "
            "feedback "
            "in the device settings.",
            input->name, output->name);
    }
    return std::nullopt;
}

bool is_own_output(std::string_view id, std::string_view name) {
    if (has_id(id, "com.vellumix.out")) return true;
    const std::string lowered = vlmx::to_lower(name);
    // Both names are lowered once, on the first call, and compared with the lowered device name,
    // so case does not matter. The prefix test below also accepts other endings after "(app
    // output".
    static const std::string own = vlmx::to_lower("Vellumix Output");
    static const std::string alternative = vlmx::to_lower("Vellumix (app output \u2014 do not select)");
    if (lowered == own || lowered == alternative || lowered.starts_with("vellumix (app output")) return true;
    // The Linux null sink "vellumix" made by the set-up script.
    return id_tail(id) == "vellumix" || linux_pair_member(id, name, io::Direction::Output);
}

bool is_virtual_input(std::string_view id, std::string_view name) {
    if (audio_core::device_names::is_own_input(id, name)) return true;
    const std::string lowered = vlmx::to_lower(name);
    // These words match anywhere in the name and in any case: "My Vellumix Mic" counts as virtual
    // even when its id is unknown.
    return lowered.find("blackhole") != std::string::npos || lowered.find("vellumix") != std::string::npos;
}

}  // namespace devices
