/*
 * Converts modes and quality between the preference store and the governor, and picks a default
 * output at start-up. The governor-side methods forward to one shared store. ensure_default_output
 * reads the controller's settings, chooses among the listed outputs and saves the choice, giving
 * true only when it did so.
 */
#include "tool_services.hpp"

#include "controller/devices/checks.hpp"
#include "session/settings_json.hpp"

namespace command_shell {

namespace {

// Casts by number, so both enums must give each mode the same value; set_processing_mode relies on
// this in the other direction.
processing::ProcessingMode to_processing(prefs::ProcessingMode mode) {
    return static_cast<processing::ProcessingMode>(static_cast<std::uint8_t>(mode));
}

}  // namespace

processing::ProcessingMode GovernorPrefs::processing_mode() const {
    return to_processing(store_->processing_mode());
}
processing::ProcessingMode GovernorPrefs::last_on_mode() const {
    return to_processing(store_->last_on_mode());
}
processing::Quality GovernorPrefs::quality() const {
    return store_->quality() == prefs::Quality::Max ? processing::Quality::Max : processing::Quality::Eco;
}
governor::Outcome GovernorPrefs::set_processing_mode(processing::ProcessingMode mode) {
    return store_->set_processing_mode(static_cast<prefs::ProcessingMode>(static_cast<std::uint8_t>(mode)));
}

std::expected<bool, std::string> ToolStartup::ensure_default_output() {
    // A controller that is already gone counts as nothing to do, not as an error.
    auto c = controller_.lock();
    if (!c) return false;
    auto settings = session::settings::settings_from_text(c->app_state().settings_json);
    if (!settings) return std::unexpected(settings.error().message);
    if (settings->output_device && !settings->output_device->empty()) return false;
    auto listed = c->config().devices->list();
    if (!listed) return std::unexpected(listed.error());
    const api::DeviceInfo* best = nullptr;
    // An own output ends the search wherever it stands; otherwise the first one listed stays.
    for (const auto& output : listed->outputs) {
        if (devices::is_own_output(output.id, output.name)) {
            best = &output;
            break;
        }
        if (!best) best = &output;
    }
    if (!best) return false;
    settings->output_device = best->id;
    auto updated = c->update_settings(*settings);
    if (!updated) return std::unexpected(updated.error());
    c->sink()->app_state(c->app_state());
    return true;
}

}  // namespace command_shell
