/*
 * Answers four read-only commands with JSON text taken from the controller and the preferences
 * store. Each dispatch runs on its own detached thread, so a slow query doesn't hold up the
 * caller, and replies may arrive in another order than the requests.
 */
#include <fmt/format.h>

#include <thread>

#include "controller/controller.hpp"
#include "controller/governor.hpp"
#include "controller/processing_state_json.hpp"
#include "shell/dispatch.hpp"
#include "shell/prefs.hpp"
#include "shell/prefs_json.hpp"

namespace shell {

std::string unknown_command(std::string_view name) { return fmt::format("Unknown command: {}", name); }

namespace {

class BasicCommands final : public CommandDispatcher {
public:
    BasicCommands(std::shared_ptr<controller::Controller> controller,
                  std::shared_ptr<prefs::PrefsStore> prefs, std::shared_ptr<governor::Governor> governor)
        : controller_(std::move(controller)), prefs_(std::move(prefs)), governor_(std::move(governor)) {}

    // Has to list the same names as the branches in answer.
    bool knows(std::string_view name) const override {
        return name == "get_app_state" || name == "get_app_prefs" || name == "get_processing_state" ||
               name == "list_devices";
    }

    void dispatch(std::string name, nlohmann::json, Reply reply) override {
        // The name and reply are moved into the thread because dispatch returns before they are
        // used. The dispatcher itself is captured by pointer and must outlive the thread.
        std::thread([this, name = std::move(name), reply = std::move(reply)] {
            try {
                reply(answer(name));
            } catch (const std::exception& error) {
                reply(std::unexpected(fmt::format("Internal error: {}", error.what())));
            }
        }).detach();
    }

private:
    CommandResult answer(std::string_view name) {
        if (name == "get_app_state") return controller_->app_state().to_json();
        if (name == "get_app_prefs") return prefs::to_json(prefs_->state()).dump();
        if (name == "get_processing_state") {
            const auto state = controller_->processing_state();
            // Having no processing state is a success with the JSON text null, not an error.
            return state ? processing::to_json(*state) : std::string("null");
        }
        if (name == "list_devices") {
            auto listed = controller_->config().devices->list();
            // A failed listing passes its own error on, without the "Internal error" prefix that
            // exceptions get.
            if (!listed) return std::unexpected(listed.error());
            return listed->to_json();
        }
        return std::unexpected(unknown_command(name));
    }

    // The shell keeps these for the whole run, so the threads may use them.
    const std::shared_ptr<controller::Controller> controller_;
    const std::shared_ptr<prefs::PrefsStore> prefs_;
    const std::shared_ptr<governor::Governor> governor_;
};

}  // namespace

std::unique_ptr<CommandDispatcher> basic_commands(std::shared_ptr<controller::Controller> controller,
                                                  std::shared_ptr<prefs::PrefsStore> prefs,
                                                  std::shared_ptr<governor::Governor> governor) {
    return std::make_unique<BasicCommands>(std::move(controller), std::move(prefs), std::move(governor));
}

}  // namespace shell
