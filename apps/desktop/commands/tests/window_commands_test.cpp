/*
 * Checks which commands count as window commands, what each tested one answers and what it has the
 * shell do. Commands run directly through run_window_command, without a dispatcher, against a
 * recorder that notes the requested actions in order. The tests then compare the answer with that
 * record, so an action too many shows up as well as a missing one.
 */
#include "commands/window_commands.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using commands::Answer;
using nlohmann::json;

// Records what the commands have the shell do, as the shell's windows would.
class RecordingActions final : public commands::WindowActions {
public:
    void open_setup_guide() override { taken.emplace_back("open_setup_guide"); }
    void show_main_window() override { taken.emplace_back("show_main_window"); }
    void hide_popover() override { taken.emplace_back("hide_popover"); }
    void exit(int code) override { taken.push_back("exit " + std::to_string(code)); }
    void shutdown_bounded() override { taken.emplace_back("shutdown_bounded"); }
    // Must not return, so it throws; the exception also lets a test see that a restart was
    // requested. It leaves no entry in the list.
    [[noreturn]] void restart() override { throw std::runtime_error("restart"); }
    void page_painted(std::string_view label) override { taken.push_back("painted " + std::string(label)); }
    std::vector<std::string> taken;
};

// The defaults describe a call from the main window with no arguments and the self-test off; tests
// override only what matters to them.
Answer run(RecordingActions& actions, std::string_view name, const json& args = json::object(),
           bool selftest = false, std::string_view caller = "main") {
    return commands::run_window_command(actions, selftest, caller, name, commands::args::Args(name, args));
}

TEST(WindowCommands, AreTheNineTheShellAnswersOnItsMainThread) {
    for (const char* name : {"selftest_enabled", "get_app_version", "open_setup_guide", "selftest_report",
                             "restart_app", "quit_app", "show_main_window", "hide_popover", "page_painted"}) {
        EXPECT_TRUE(commands::is_window_command(name)) << name;
    }
    EXPECT_FALSE(commands::is_window_command("get_app_state"));
    RecordingActions actions;
    // A name outside the set yields an error and not a crash or an empty success.
    EXPECT_FALSE(run(actions, "get_app_state"));
}

TEST(WindowCommands, AnswerAndActForTheWindowThatAsked) {
    RecordingActions actions;
    EXPECT_EQ(run(actions, "get_app_version"), Answer("\"" VLMX_APP_VERSION "\""));
    EXPECT_EQ(run(actions, "selftest_enabled", json::object(), true), Answer("true"));
    // The painted label is taken from the calling window, hud here, and not from the arguments.
    EXPECT_EQ(run(actions, "page_painted", json::object(), false, "hud"), Answer("null"));
    EXPECT_EQ(run(actions, "show_main_window"), Answer("null"));
    EXPECT_EQ(run(actions, "quit_app"), Answer("null"));
    EXPECT_THROW(run(actions, "restart_app"), std::runtime_error);
    // One recorder serves all the calls, so this is their combined order. The version and flag
    // queries leave no entry, and the exit code comes before the bounded shutdown.
    EXPECT_EQ(actions.taken,
              (std::vector<std::string>{"painted hud", "show_main_window", "exit 0", "shutdown_bounded"}));
}

TEST(WindowCommands, TheSelfTestReportIsReadBeforeTheFlagDecides) {
    RecordingActions actions;
    // The flag is on here, so only the missing argument can cause the refusal. Below, the report
    // is complete and the flag is off, so only the flag can.
    const auto missing = run(actions, "selftest_report", json::object(), true);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("report"), std::string::npos) << missing.error();
    const json report{{"report", {{"ok", true}, {"steps", json::array()}, {"error", nullptr}}}};
    EXPECT_EQ(run(actions, "selftest_report", report), std::unexpected("The self-test is not enabled."));
    EXPECT_TRUE(actions.taken.empty());
}

}  // namespace
