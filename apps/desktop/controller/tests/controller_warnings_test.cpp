// The output warning as settings change, and the call-app output repair.
#include <gtest/gtest.h>

#include "controller_fixture.hpp"

namespace {

using namespace controller_test;

class Warnings : public ControllerFixture {};

TEST_F(Warnings, ChoosingAnotherOutputRaisesTheOutputIssueAndFixItClearsIt) {
    auto c = make_ready();
    EXPECT_FALSE(c->app_state().output_issue.has_value());
    auto settings = current(*c);
    // The headphones are a listed device, so the update itself succeeds. The mismatch shows up as
    // an issue in the state and not as an error.
    settings.output_device = "pulseaudio:headphones";
    ASSERT_TRUE(c->update_settings(settings).has_value());
    const auto issue = c->app_state().output_issue;
    ASSERT_TRUE(issue.has_value());
    EXPECT_EQ(issue->device_name, "Headphones");
    EXPECT_FALSE(issue->chosen);
    // make_ready() cleared the sink, so this line was published by the settings change above,
    // although no engine was started.
    EXPECT_TRUE(sink->saw("app_state stopped"));

    testing::internal::CaptureStderr();
    auto fixed = c->fix_call_app_output();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(fixed.has_value()) << fixed.error();
    // The repair writes our own output into the settings as well, so the choice of headphones is
    // replaced and not just overridden for one run.
    EXPECT_EQ(current(*c).output_device, "pulseaudio:vellumix");
    EXPECT_FALSE(fixed->output_issue.has_value());
    EXPECT_EQ(
        err,
        "output device changed from Some(\"pulseaudio:headphones\") to \"pulseaudio:vellumix\" (Fix it)\n");
}

TEST_F(Warnings, FixItRestartsARunningEngineEvenWhenTheOutputIsRight) {
    auto c = make_ready();
    ASSERT_TRUE(c->start_with(std::nullopt).has_value());
    ASSERT_TRUE(wait_running(*c));
    testing::internal::CaptureStderr();
    ASSERT_TRUE(c->fix_call_app_output().has_value());
    // The settings already name the right output, so no change is logged. The second engine start
    // below is the only sign that the repair did anything.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(engines->wait_starts(2));
    EXPECT_TRUE(wait_running(*c));
}

TEST_F(Warnings, FixItWithoutOurOwnOutputSaysSo) {
    auto listed = FixedDevices::standard();
    // Our own output is the first entry of the standard list, so erasing it leaves the outputs
    // that belong to other devices. The list is replaced before make() so that the controller
    // never sees the full one.
    listed.outputs.erase(listed.outputs.begin());
    devices->set(listed);
    // make() and not make_ready(), because the latter would store the very output that was just
    // taken off the list.
    auto c = make();
    EXPECT_EQ(c->fix_call_app_output().error(),
              "Vellumix's microphone driver was not found. Run the setup guide to install it.");
}

}  // namespace
