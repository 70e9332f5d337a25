// Small stand-ins for what the shell hands the command layer: an application
// handle that records what it was asked, a runner that records argument lists
// instead of starting programs, and a login item that can be made to fail.
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/shell_services.hpp"
#include "services/prefs.hpp"
#include "virtual_mic/runner.hpp"

namespace commands_testing {

// The mutex covers the recorded lists, as calls may come from a thread other than the test's. The
// public fields are set and read by tests without it, so do that between calls, not while one is
// running.
class FakeApp final : public commands::AppHandle {
public:
    std::optional<commands::GovernorAccess> governor() override { return governor_access; }
    std::expected<void, std::string> emit(std::string_view event, std::string_view payload) override {
        std::lock_guard lock(mutex);
        events.emplace_back(std::string(event) + " " + std::string(payload));
        return {};
    }
    std::optional<commands::Picked> pick_file(const commands::FileDialogRequest& request) override {
        // Thrown before the request is stored, so a broken dialog leaves `last_request` as it was.
        if (pick_throws) throw std::runtime_error("the dialog broke");
        std::lock_guard lock(mutex);
        last_request = request;
        return pick_answer;
    }
    // Without a set error the new text is accepted and handed back unchanged; the second argument
    // is ignored.
    std::expected<std::string, std::string> change_shortcut(std::string_view new_text,
                                                            std::string_view) override {
        if (shortcut_error) return std::unexpected(*shortcut_error);
        return std::string(new_text);
    }
    void open_setup_guide() override { record("open_setup_guide"); }
    void show_main_window() override { record("show_main_window"); }
    void hide_popover() override { record("hide_popover"); }
    void exit(int code) override { record("exit " + std::to_string(code)); }
    void shutdown_bounded() override { record("shutdown_bounded"); }
    // A [[noreturn]] function must not come back to its caller, and throwing keeps that promise
    // without ending the test program.
    [[noreturn]] void restart() override { throw std::logic_error("restart is not called in tests"); }

    // Returns a copy and keeps the list, so a later call shows the earlier actions again, followed
    // by the new ones.
    std::vector<std::string> taken_actions() {
        std::lock_guard lock(mutex);
        return actions;
    }
    std::vector<std::string> taken_events() {
        std::lock_guard lock(mutex);
        return events;
    }

    std::optional<commands::GovernorAccess> governor_access;
    std::optional<commands::Picked> pick_answer;
    std::optional<commands::FileDialogRequest> last_request;
    std::optional<std::string> shortcut_error;
    bool pick_throws = false;

private:
    void record(std::string what) {
        std::lock_guard lock(mutex);
        actions.push_back(std::move(what));
    }
    std::mutex mutex;
    std::vector<std::string> actions;
    std::vector<std::string> events;
};

// Records every program and argument list; answers with `answer` for the
// programs it names, success for the others.
class RecordingRunner final : public virtual_mic::runner::CommandRunner {
public:
    using Output = std::expected<virtual_mic::runner::CommandOutput, std::error_code>;

    // Stores the program at index 0 and its arguments after it. The interface makes `run` const,
    // which is why the list and the mutex are mutable.
    Output run(std::string_view program, const std::vector<std::string>& args) const override {
        std::lock_guard lock(mutex_);
        std::vector<std::string> call{std::string(program)};
        call.insert(call.end(), args.begin(), args.end());
        calls.push_back(call);
        // The failure is that of a program that ran and ended with status 1 and an error text. The
        // error_code side of `Output`, for one that could not be started, is not used here.
        if (fail_program && *fail_program == program)
            return virtual_mic::runner::CommandOutput{"", "no such service", 1};
        return virtual_mic::runner::CommandOutput{"", "", 0};
    }

    std::optional<std::string> fail_program;
    mutable std::vector<std::vector<std::string>> calls;

private:
    mutable std::mutex mutex_;
};

class FakeLoginItems final : public prefs::LoginItems {
public:
    std::expected<bool, std::string> is_enabled() override { return enabled; }
    prefs::Result set_enabled(bool on) override {
        // Returns before `enabled` changes, so a refused request leaves the item in its former
        // state.
        if (set_error) return std::unexpected(*set_error);
        enabled = on;
        return {};
    }
    bool enabled = false;
    std::optional<std::string> set_error;
};

// Owns a fresh folder for as long as it lives. Copying is disabled because the first copy
// destroyed would delete the folder under the other.
class TempDir {
public:
    TempDir() {
        // mkdtemp writes the unique name over the six X's in place, so it needs a writable string
        // and not a literal.
        std::string pattern = (std::filesystem::temp_directory_path() / "vlmx-commands-test-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        // With an error_code remove_all reports a failed deletion there instead of throwing out of
        // the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace commands_testing
