/*
 * Forwards the governor's calls to the preferences store and the startup functions, converting
 * enumerations on the way. Results and error texts pass through unchanged.
 */
#include "services/governor_glue.hpp"

#include "services/autostart.hpp"

namespace shell {

namespace {

// Both enumerations carry the same byte values.
processing::ProcessingMode to_processing(prefs::ProcessingMode mode) {
    // Going through the byte keeps the value and checks nothing, so a mode added or renumbered in
    // one enumeration must be changed in the other too.
    return static_cast<processing::ProcessingMode>(static_cast<std::uint8_t>(mode));
}

}  // namespace

processing::ProcessingMode GovernorPrefs::processing_mode() const {
    return to_processing(prefs_->processing_mode());
}

processing::ProcessingMode GovernorPrefs::last_on_mode() const {
    return to_processing(prefs_->last_on_mode());
}

processing::Quality GovernorPrefs::quality() const {
    return static_cast<processing::Quality>(static_cast<std::uint8_t>(prefs_->quality()));
}

std::string GovernorPrefs::shortcut() const { return prefs_->shortcut(); }

governor::Outcome GovernorPrefs::set_processing_mode(processing::ProcessingMode mode) {
    // The store also records the last "on" mode here, so last_on_mode needs no separate setter.
    return prefs_->set_processing_mode(static_cast<prefs::ProcessingMode>(static_cast<std::uint8_t>(mode)));
}

void GovernorPrefs::set_note(std::optional<std::string> note) { prefs_->set_note(std::move(note)); }

std::expected<bool, std::string> ShellStartupSteps::ensure_default_output() {
    return startup::ensure_default_output(*controller_);
}

governor::Outcome ShellStartupSteps::check_auto_start() { return startup::check_auto_start(*controller_); }

// The returned note can be dropped because run_auto_start has already put it in the store.
void ShellStartupSteps::run_auto_start() { (void)startup::run_auto_start(*controller_, *prefs_); }

}  // namespace shell
