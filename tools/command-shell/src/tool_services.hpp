// What the application shell would otherwise provide around the controller:
// the governor's view of the preferences, the start-up steps, and a login
// item that is never available.
#pragma once
#include <memory>

#include "controller/core/controller.hpp"
#include "controller/governor/host.hpp"
#include "controller/governor/readers.hpp"
#include "controller/governor/startup.hpp"
#include "services/prefs.hpp"

namespace command_shell {

class GovernorPrefs final : public governor::PrefsStore {
public:
    explicit GovernorPrefs(std::shared_ptr<prefs::AppPrefsStore> store) : store_(std::move(store)) {}
    processing::ProcessingMode processing_mode() const override;
    processing::ProcessingMode last_on_mode() const override;
    processing::Quality quality() const override;
    std::string shortcut() const override { return store_->shortcut(); }
    governor::Outcome set_processing_mode(processing::ProcessingMode mode) override;
    void set_note(std::optional<std::string> note) override { store_->set_note(std::move(note)); }

private:
    std::shared_ptr<prefs::AppPrefsStore> store_;
};

// Chooses the product's own output when present, else the first output; the
// automatic-start checks always pass.
class ToolStartup final : public governor::StartupSteps {
public:
    explicit ToolStartup(std::weak_ptr<controller::Controller> controller)
        : controller_(std::move(controller)) {}
    std::expected<bool, std::string> ensure_default_output() override;
    governor::Outcome check_auto_start() override { return {}; }
    void run_auto_start() override {}

private:
    std::weak_ptr<controller::Controller> controller_;
};

// On simulated devices no call application ever reads the virtual
// microphone, so the automatic mode waits as it would between calls.
class NoCallReaders final : public readers::ReaderSource {
public:
    void watch(std::shared_ptr<const readers::WatchCallback>) override {}
    readers::ReaderPoll poll() override { return readers::ReaderPoll::Idle; }
    bool can_detect() const override { return true; }
};

class NoLoginItems final : public prefs::LoginItems {
public:
    std::expected<bool, std::string> is_enabled() override { return false; }
    prefs::Result set_enabled(bool) override {
        return std::unexpected("the command shell has no login item");
    }
};

}  // namespace command_shell
