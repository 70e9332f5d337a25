/*
 * Drives a ShellSink against a fake window host that records what it is asked to do. The sink
 * remembers the result of its last ui_visible call and sends live status by it, so the order of
 * calls matters in these tests: set up the windows, check visibility, then send. Other events are
 * broadcast, and warnings may also show an on-screen message.
 */
#include "shell/window_sink.hpp"

#include <gtest/gtest.h>

#include <map>
#include <utility>

namespace {

struct FakeHost final : shell::WindowHost {
    struct Window {
        // An empty value stands for a query that failed, which differs from an answer of false.
        std::optional<bool> visible;
        std::optional<bool> minimised;
    };
    // The transparent comparator lets the string_view labels be looked up without building a
    // std::string.
    std::map<std::string, Window, std::less<>> windows;
    std::vector<std::string> sent;  // "label event payload", label "*" for all
    std::vector<std::pair<std::uint8_t, std::uint8_t>> hud;
    int trays = 0;

    void emit_all(std::string_view event, std::string payload) override {
        sent.push_back("* " + std::string(event) + " " + payload);
    }
    // Drops the payload from the record, so expectations for targeted events name only the window
    // and the event.
    void emit_to(std::string_view label, std::string_view event, std::string) override {
        sent.push_back(std::string(label) + " " + std::string(event));
    }
    bool exists(std::string_view label) override { return windows.contains(label); }
    // Valid only for a label that exists() reports, as the lookup result is used directly; the
    // same holds for minimised.
    std::optional<bool> visible(std::string_view label) override {
        return windows.find(label)->second.visible;
    }
    std::optional<bool> minimised(std::string_view label) override {
        return windows.find(label)->second.minimised;
    }
    void refresh_tray(controller::TrayState) override { ++trays; }
    void show_hud_message(std::uint8_t kind, std::uint8_t value) override { hud.emplace_back(kind, value); }
};

// The host is declared before the sink because members are initialised in that order and the sink
// is built from it. The test keeps its own reference to read the records.
struct Fixture {
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
    shell::ShellSink sink{host};
};

// The popover is visible too but gets nothing: until ui_visible has run, the main window is the
// only target.
TEST(WindowSink, LiveStatusGoesToTheMainWindowUntilTheFirstCheck) {
    Fixture f;
    f.host->windows = {{"main", {true, false}}, {"popover", {true, false}}};
    f.sink.live_status({});
    EXPECT_EQ(f.host->sent, std::vector<std::string>{"main engine-status"});
}

struct VisibilityCase {
    const char* what;
    std::map<std::string, FakeHost::Window, std::less<>> windows;
    bool any;
    std::vector<std::string> live;
};

class WindowSinkVisibility : public testing::TestWithParam<VisibilityCase> {};

TEST_P(WindowSinkVisibility, LiveStatusFollowsTheLastCheck) {
    const auto& c = GetParam();
    Fixture f;
    f.host->windows = c.windows;
    // This call is also a step of the test, since it updates what live_status goes by below.
    EXPECT_EQ(f.sink.ui_visible(), c.any) << c.what;
    f.sink.live_status({});
    EXPECT_EQ(f.host->sent, c.live) << c.what;
}

// A window counts only if it is visible and, for the main one, not minimised. Failed queries fall
// differently: the main window is then taken as visible, the popover as hidden.
INSTANTIATE_TEST_SUITE_P(Windows, WindowSinkVisibility,
                         testing::Values(VisibilityCase{"main minimised, popover hidden",
                                                        {{"main", {true, true}}, {"popover", {false, false}}},
                                                        false,
                                                        {}},
                                         VisibilityCase{
                                             "only the popover open",
                                             {{"main", {false, false}}, {"popover", {true, false}}},
                                             true,
                                             {"popover engine-status"}},
                                         VisibilityCase{"failed main queries count as visible",
                                                        {{"main", {std::nullopt, std::nullopt}},
                                                         {"popover", {std::nullopt, false}}},
                                                        true,
                                                        {"main engine-status"}},
                                         VisibilityCase{"both visible",
                                                        {{"main", {true, false}}, {"popover", {true, false}}},
                                                        true,
                                                        {"main engine-status", "popover engine-status"}},
                                         VisibilityCase{"no windows at all", {}, false, {}}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(WindowSink, OtherEventsReachEveryWindowWhateverIsVisible) {
    Fixture f;
    f.host->windows = {{"main", {false, false}}};
    // Puts the sink in the state where live status would reach no window, so the broadcasts below
    // can't depend on visibility.
    ASSERT_FALSE(f.sink.ui_visible());
    f.sink.status({});
    f.sink.devices_changed();
    // Stops the test on a wrong count, because the next lines index into the list.
    ASSERT_EQ(f.host->sent.size(), 2u);
    EXPECT_TRUE(f.host->sent[0].starts_with("* engine-status {"));
    EXPECT_EQ(f.host->sent[1], "* devices-changed null");
}

// All four calls send their event. Only the last two show a message: the first has the flag set
// but no warning, the second has a warning but the flag unset.
TEST(WindowSink, WarningsShowTheOnScreenMessageOnlyWhenAskedAndNotNone) {
    Fixture f;
    f.sink.mic_level(api::MicLevel::None, true);
    f.sink.mic_level(api::MicLevel::Quiet, false);
    f.sink.mic_level(api::MicLevel::Loud, true);
    f.sink.call_app(api::CallAppProblem::WrongOutput, true);
    EXPECT_EQ(f.host->sent, (std::vector<std::string>{
                                "* mic-level-warning {\"warning\":\"none\"}",
                                "* mic-level-warning {\"warning\":\"quiet\"}",
                                "* mic-level-warning {\"warning\":\"loud\"}",
                                "* call-app-problem {\"problem\":\"wrongOutput\"}",
                            }));
    EXPECT_EQ(f.host->hud, (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{1, 2}, {2, 1}}));
}

}  // namespace
