/*
 * Switches a saved output device to the app's own virtual output when that one is listed, and
 * returns a text describing the change. Only the settings object passed in is altered; nullopt
 * means that it was left alone.
 */
#include "controller/devices/output_migration.hpp"

#include <fmt/format.h>

#include "controller/devices/checks.hpp"
#include "vlmx/text.hpp"

namespace startup {

std::optional<std::string> migrate_output_device(session::settings::Settings& settings,
                                                 const devices::Devices& devices) {
    const devices::DeviceInfo* own = nullptr;
    for (const auto& output : devices.outputs) {
        if (devices::is_own_output(output.id, output.name)) {
            own = &output;
            break;
        }
    }
    // keep_output holds the saved choice in place, and without a saved device there is nothing to
    // move away from.
    if (!own || settings.keep_output || !settings.output_device) return std::nullopt;
    // A copy, since the message still needs the old value after it is overwritten.
    const std::string current = *settings.output_device;
    if (vlmx::trim_white_space(current).empty() || current == own->id ||
        devices::is_own_output(current, current)) {
        return std::nullopt;
    }
    settings.output_device = own->id;
    return fmt::format(
        "output device changed from \"{}\" to \"{}\" (Vellumix's own output is present, and it is the one "
        "call apps "
        "read)",
        current, own->id);
}

}  // namespace startup
