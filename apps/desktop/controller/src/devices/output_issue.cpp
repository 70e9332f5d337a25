/*
 * Reports when sound goes to some other device although the app's own virtual output is present.
 * own_output picks the first listed output that passes the own-output check; output_issue compares
 * the output in use with it and returns nothing when there is no own output, no choice or no
 * mismatch. Otherwise it looks for a readable name to put in the report.
 */
#include "controller/devices/output_issue.hpp"

#include "controller/devices/checks.hpp"
#include "vlmx/text.hpp"

namespace startup {
namespace {

bool equal_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

std::optional<devices::DeviceInfo> own_output(const devices::Devices& devices) {
    for (const auto& output : devices.outputs) {
        if (devices::is_own_output(output.id, output.name)) return output;
    }
    return std::nullopt;
}

std::optional<api::OutputIssue> output_issue(const session::settings::Settings& settings,
                                             const devices::Devices& devices,
                                             const std::optional<std::string>& running_output) {
    const auto own = own_output(devices);
    if (!own) return std::nullopt;
    // The output that is running wins over the saved one, which can differ from it.
    const std::optional<std::string> chosen = running_output ? running_output : settings.output_device;
    if (!chosen) return std::nullopt;
    // The choice may be an id or a name, so the one string is tested as both.
    if (*chosen == own->id || devices::is_own_output(*chosen, *chosen)) return std::nullopt;

    std::string name = *chosen;
    const devices::DeviceInfo* found = nullptr;
    for (const auto& output : devices.outputs) {
        if (output.id == *chosen) {
            found = &output;
            break;
        }
    }
    if (!found) {
        // Names are tried only when no id matches, so an exact id is not lost to an earlier row
        // whose name happens to be the same text.
        for (const auto& output : devices.outputs) {
            if (equal_ascii_case(output.name, *chosen)) {
                found = &output;
                break;
            }
        }
    }
    if (found) name = found->name;
    if (vlmx::to_lower(name).find("blackhole") != std::string::npos) name = "another virtual device";
    return api::OutputIssue{.device_name = std::move(name), .chosen = settings.keep_output};
}

}  // namespace startup
