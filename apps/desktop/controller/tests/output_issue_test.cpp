// The output warning: our own output is installed but another output is chosen.
#include "controller/devices/output_issue.hpp"

#include <gtest/gtest.h>

namespace {

// The order matters: WithoutOurOwnOutputThereIsNoIssue removes our own output by its position,
// index 1.
devices::Devices outputs() {
    devices::Devices d;
    d.outputs.push_back({"pulseaudio:headphones", "Headphones", true, 48000, 2});
    d.outputs.push_back({"pulseaudio:vellumix", "Vellumix Output", false, 48000, 1});
    d.outputs.push_back({"pulseaudio:bh", "BlackHole 2ch", false, 48000, 2});
    return d;
}

struct IssueCase {
    const char* name;
    // The saved choice, written either as a device id or as a device name.
    std::optional<std::string> setting;
    // The output in use, if known; when set, it is judged in place of `setting`.
    std::optional<std::string> running;
    bool keep;
    std::optional<std::string> want;  // the issue's device name, none for no issue
};

class OutputIssue : public testing::TestWithParam<IssueCase> {};

TEST_P(OutputIssue, NamesTheChosenOutput) {
    session::settings::Settings s;
    s.output_device = GetParam().setting;
    s.keep_output = GetParam().keep;
    const auto issue = startup::output_issue(s, outputs(), GetParam().running);
    // An empty `want` means no issue at all, so the case ends before `want` is dereferenced below.
    if (!GetParam().want) {
        EXPECT_FALSE(issue.has_value());
        return;
    }
    ASSERT_TRUE(issue.has_value());
    EXPECT_EQ(issue->device_name, *GetParam().want);
    // `chosen` follows the keep flag, not whether an output is set: "byId" has a setting but
    // expects false.
    EXPECT_EQ(issue->chosen, GetParam().keep);
}

// Names match in any letter case and are reported in the list's spelling, so "HEADPHONES" gives
// "Headphones". An output missing from the list is reported as typed, and the other virtual device
// gets a general description instead of its name. In "runningWins" the setting is our own output,
// but the running one still raises the issue.
INSTANTIATE_TEST_SUITE_P(
    Cases, OutputIssue,
    testing::Values(IssueCase{"byId", "pulseaudio:headphones", std::nullopt, false, "Headphones"},
                    IssueCase{"byNameAnyCase", "HEADPHONES", std::nullopt, true, "Headphones"},
                    IssueCase{"unlisted", "usb-dac", std::nullopt, false, "usb-dac"},
                    IssueCase{"blackHole", "pulseaudio:bh", std::nullopt, false, "another virtual device"},
                    IssueCase{"own", "pulseaudio:vellumix", std::nullopt, false, std::nullopt},
                    IssueCase{"nothingChosen", std::nullopt, std::nullopt, false, std::nullopt},
                    IssueCase{"runningWins", "pulseaudio:vellumix", "pulseaudio:headphones", false,
                              "Headphones"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OutputIssueList, WithoutOurOwnOutputThereIsNoIssue) {
    session::settings::Settings s;
    s.output_device = "pulseaudio:headphones";
    auto d = outputs();
    // Removes our own output by position. The setting still points to another device, so the
    // missing entry alone is what silences the issue.
    d.outputs.erase(d.outputs.begin() + 1);
    EXPECT_FALSE(startup::output_issue(s, d, std::nullopt).has_value());
    EXPECT_FALSE(startup::own_output(d).has_value());
}

}  // namespace
