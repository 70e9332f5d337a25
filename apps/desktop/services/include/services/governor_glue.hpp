// The shell's side of the governor: its preferences over the shell's
// preferences store, and its start-up steps over the automatic-start rules.
#pragma once
#include <memory>

#include "controller/core/controller.hpp"
#include "controller/governor/host.hpp"
#include "controller/governor/startup.hpp"
#include "services/prefs.hpp"

namespace shell {

// Lets the governor reach the preferences store and the automatic-start functions through its own
// interfaces, without depending on either directly. Both adapters share ownership of what they
// forward to and keep no other state, so a change made through one is seen by every other holder
// of the same store. The pointers are dereferenced without a check and must not be null.
class GovernorPrefs final : public governor::PrefsStore {
public:
    explicit GovernorPrefs(std::shared_ptr<prefs::AppPrefsStore> prefs) : prefs_(std::move(prefs)) {}

    processing::ProcessingMode processing_mode() const override;
    processing::ProcessingMode last_on_mode() const override;
    processing::Quality quality() const override;
    std::string shortcut() const override;
    governor::Outcome set_processing_mode(processing::ProcessingMode mode) override;
    void set_note(std::optional<std::string> note) override;

private:
    const std::shared_ptr<prefs::AppPrefsStore> prefs_;
};

// Binds the free functions of the startup namespace to one controller and one store; only
// run_auto_start uses the store.
class ShellStartupSteps final : public governor::StartupSteps {
public:
    ShellStartupSteps(std::shared_ptr<controller::Controller> controller,
                      std::shared_ptr<prefs::AppPrefsStore> prefs)
        : controller_(std::move(controller)), prefs_(std::move(prefs)) {}

    std::expected<bool, std::string> ensure_default_output() override;
    governor::Outcome check_auto_start() override;
    void run_auto_start() override;

private:
    const std::shared_ptr<controller::Controller> controller_;
    const std::shared_ptr<prefs::AppPrefsStore> prefs_;
};

}  // namespace shell
