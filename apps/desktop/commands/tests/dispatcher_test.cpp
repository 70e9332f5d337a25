/*
 * Checks how a command name and its JSON arguments become one answer, with fakes in place of the
 * shell and of program starts. An unknown name is left to the caller by `dispatch` and turned into
 * an error by `call`. For a known one, state and arguments are checked before the work runs, and
 * an exception in the work comes back as an error text. The fixture shares its fakes with the
 * dispatcher, so a test sets a field on a fake, makes the call and then reads what the fake
 * recorded.
 */
#include "commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include "commands/args.hpp"
#include "commands/blocking.hpp"
#include "fakes.hpp"

using commands::Answer;
using commands::Dispatcher;
using commands::Kind;
using nlohmann::json;

namespace {

struct DispatcherTest : testing::Test {
    // Fills in the fakes just where the caller left a gap. The controller stays unset, so a
    // command that needs it meets the missing-state answer.
    Dispatcher make(commands::ManagedState state = {}) {
        if (!state.app) state.app = app;
        if (!state.runner) state.runner = runner;
        return Dispatcher(std::move(state), pool);
    }
    std::shared_ptr<commands::BlockingPool> pool = std::make_shared<commands::BlockingPool>();
    std::shared_ptr<commands_testing::FakeApp> app = std::make_shared<commands_testing::FakeApp>();
    std::shared_ptr<commands_testing::RecordingRunner> runner =
        std::make_shared<commands_testing::RecordingRunner>();
};

TEST(DispatcherNames, MatchExactlyAndCaseSensitively) {
    EXPECT_EQ(Dispatcher::kind("get_app_state"), Kind::Async);
    EXPECT_EQ(Dispatcher::kind("get_app_version"), Kind::Sync);
    EXPECT_EQ(Dispatcher::kind("set_processing_enabled"), Kind::Async);
    // Spaces at either end, another case, a bare prefix and a longer name that starts with a valid
    // one must all miss: the lookup neither trims nor cuts nor folds case.
    for (const char* name : {"Get_App_State", "get_app_state ", " get_app_state", "GET_APP_STATE", "", "get",
                             "get_app_state_and_more_than_thirty_two_bytes"}) {
        EXPECT_EQ(Dispatcher::kind(name), std::nullopt) << name;
    }
}

// `dispatch` reports an unknown name by returning false and leaves the callback uncalled, so its
// caller has to answer. `call` has no such way out and returns an error that repeats the name as
// it was given.
TEST_F(DispatcherTest, AnUnknownNameIsNotHandledAndNeverAnswered) {
    auto dispatcher = make();
    bool answered = false;
    EXPECT_FALSE(dispatcher.dispatch("get_app_state ", json::object(), [&](Answer) { answered = true; }));
    EXPECT_FALSE(answered);
    EXPECT_EQ(dispatcher.call("Get_app_state", json::object()),
              std::unexpected("Command Get_app_state not found"));
}

// Null counts as a wrong type for a required argument, not as an absent one. Arguments sent as an
// array hold no keys, so they give the same text as an empty object.
TEST_F(DispatcherTest, ArgumentsDecodeWithTheBridgesTexts) {
    auto dispatcher = make();
    struct Case {
        const char* command;
        json args;
        std::string want;
    };
    const std::vector<Case> cases{
        {"open_help_link", json::object(), "command open_help_link missing required key key"},
        {"open_help_link", json::array(), "command open_help_link missing required key key"},
        {"open_help_link",
         {{"key", 5}},
         "invalid args `key` for command `open_help_link`: invalid type: number, expected a string"},
        {"open_help_link",
         {{"key", nullptr}},
         "invalid args `key` for command `open_help_link`: invalid type: null, expected a string"},
        // Extra keys are ignored.
        {"open_help_link",
         {{"key", "Privacy-Microphone"}, {"more", true}},
         "Unknown link: Privacy-Microphone"},
        {"reveal_path",
         {{"path", false}},
         "invalid args `path` for command `reveal_path`: invalid type: boolean, expected a string"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dispatcher.call(c.command, c.args), std::unexpected(c.want)) << c.args;
    // The cases stop at decoding or at the unknown link, so no program may have been asked for.
    EXPECT_TRUE(runner->calls.empty());
}

// Absence and null both give an empty optional, but a present value of the wrong type is still an
// error and is not quietly dropped.
TEST(DispatcherArgs, OptionalArgumentsTakeAbsentAndNullAsNone) {
    const json args{{"given", "x"}, {"empty", nullptr}, {"wrong", 3}};
    const commands::args::Args a("room_join", args);
    EXPECT_EQ(a.optional("missing", commands::args::read_string).value(), std::nullopt);
    EXPECT_EQ(a.optional("empty", commands::args::read_string).value(), std::nullopt);
    EXPECT_EQ(a.optional("given", commands::args::read_string).value(), "x");
    EXPECT_EQ(a.optional("wrong", commands::args::read_string).error(),
              "invalid args `wrong` for command `room_join`: invalid type: number, expected a string");
}

TEST(DispatcherArgs, TracksAcceptOnlyTheThreeNames) {
    EXPECT_EQ(commands::args::read_tracks("both"), api::Tracks::Both);
    EXPECT_EQ(commands::args::read_tracks("Original").error(),
              "unknown variant `Original`, expected one of `original`, `processed`, `both`");
}

// The arguments lack `name` too, yet the answer speaks of the state: the missing controller is
// found before the arguments are looked at.
TEST_F(DispatcherTest, AMissingStateNamesTheParameterAndTheCommand) {
    auto dispatcher = make();
    const auto answer = dispatcher.call("save_preset", json::object());
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().find("state `controller` is not managed"), std::string::npos) << answer.error();
    EXPECT_NE(answer.error().find("save_preset"), std::string::npos) << answer.error();
}

// The text of the exception follows "Internal error: ". The second call uses the same dispatcher
// and pool, so a fault must not leave either of them stuck; with no file picked it answers null.
TEST_F(DispatcherTest, AFaultInTheWorkAnswersInternalErrorAndTheNextCallRuns) {
    auto dispatcher = make();
    app->pick_throws = true;
    EXPECT_EQ(dispatcher.call("pick_audio_file", json::object()),
              std::unexpected("Internal error: the dialog broke"));
    app->pick_throws = false;
    EXPECT_EQ(dispatcher.call("pick_audio_file", json::object()), Answer("null"));
}

TEST(Blocking, PassesResultsAndContainsFaults) {
    using R = std::expected<int, std::string>;
    EXPECT_EQ(commands::blocking([] { return R(4); }), R(4));
    // An error the work returns itself passes through unchanged, without the "Internal error"
    // prefix that marks an exception.
    EXPECT_EQ(commands::blocking([] { return R(std::unexpect, "own text"); }), R(std::unexpect, "own text"));
    // An int is thrown, which is no std::exception and carries no text, so a fixed sentence takes
    // its place.
    EXPECT_EQ(commands::blocking([]() -> R { throw 7; }),
              R(std::unexpect, "Internal error: the work ended abnormally"));
}

// `got` is read right after `dispatch` with no waiting, which holds because a synchronous command
// calls back before `dispatch` returns.
TEST_F(DispatcherTest, SynchronousCommandsAnswerAtOnce) {
    commands::ManagedState state;
    state.selftest = false;
    auto dispatcher = make(state);
    std::optional<Answer> got;
    EXPECT_TRUE(dispatcher.dispatch("get_app_version", json::object(), [&](Answer a) { got = a; }));
    // The answer is JSON, so the version carries its quotes. The macro has to be a string literal
    // for the pieces to join.
    EXPECT_EQ(got, Answer("\"" VLMX_APP_VERSION "\""));
    EXPECT_EQ(dispatcher.call("selftest_enabled", json::object()), Answer("false"));
    EXPECT_EQ(dispatcher.call("quit_app", json::object()), Answer("null"));
    EXPECT_EQ(dispatcher.call("show_main_window", json::object()), Answer("null"));
    EXPECT_EQ(dispatcher.call("hide_popover", json::object()), Answer("null"));
    EXPECT_EQ(dispatcher.call("open_setup_guide", json::object()), Answer("null"));
    // The order is that of the calls. The fake's `exit` merely notes its code and returns, which
    // lets the commands after quit_app run.
    EXPECT_EQ(app->taken_actions(),
              (std::vector<std::string>{"exit 0", "show_main_window", "hide_popover", "open_setup_guide"}));
}

// A well-formed report is refused because of the flag, while one without `ok` gets an argument
// error although the flag is off: decoding comes first. Neither may reach the application.
TEST_F(DispatcherTest, TheSelfTestReportIsRefusedWhileTheFlagIsOff) {
    commands::ManagedState state;
    state.selftest = false;
    auto dispatcher = make(state);
    const json report{{"report", {{"ok", true}, {"steps", json::array()}, {"error", nullptr}}}};
    EXPECT_EQ(dispatcher.call("selftest_report", report), std::unexpected("The self-test is not enabled."));
    const auto bad = dispatcher.call("selftest_report", json{{"report", {{"steps", json::array()}}}});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("invalid args `report` for command `selftest_report`: "))
        << bad.error();
    EXPECT_TRUE(app->taken_actions().empty());
}

// A success already is JSON text and passes as it stands. An error is plain text, so it gets
// quotes and escapes: say "no" becomes "say \"no\"".
TEST(AnswerJson, ErrorsBecomeJsonStrings) {
    EXPECT_EQ(commands::to_json(Answer("[1]")), "[1]");
    EXPECT_EQ(commands::to_json(std::unexpected(std::string("say \"no\""))), "\"say \\\"no\\\"\"");
}

}  // namespace
