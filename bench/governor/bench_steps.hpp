// What the governor benchmarks drive it with: start-up steps that allow
// everything and fixed preferences in automatic mode.
#pragma once
#include <optional>
#include <string>

#include "controller/governor/controller_host.hpp"
#include "controller/governor/governor.hpp"

namespace governor_bench {

// Holds no state and does no work, so start-up adds nothing to the measured times.
class AllowingSteps final : public governor::StartupSteps {
public:
    // The false is the expected's value, not its error, so the call itself succeeds.
    std::expected<bool, std::string> ensure_default_output() override { return false; }
    governor::Outcome check_auto_start() override { return {}; }
    void run_auto_start() override {}
};

// The setters discard their arguments, so the getters answer the same for a whole run, whatever
// the governor tries to store, and successive calls start from equal preferences.
class AutomaticPrefs final : public governor::PrefsStore {
public:
    processing::ProcessingMode processing_mode() const override {
        return processing::ProcessingMode::Automatic;
    }
    processing::ProcessingMode last_on_mode() const override { return processing::ProcessingMode::Automatic; }
    processing::Quality quality() const override { return processing::Quality::Eco; }
    std::string shortcut() const override { return "Alt+Cmd+M"; }
    governor::Outcome set_processing_mode(processing::ProcessingMode) override { return {}; }
    void set_note(std::optional<std::string>) override {}
};

}  // namespace governor_bench
