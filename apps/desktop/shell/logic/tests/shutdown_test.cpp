/*
 * Checks that quitting stops things in order, gives up on a hung stop, and still writes the
 * settings. The first three tests use hand-made targets, and the last one runs a real controller
 * on a temporary folder. Helpers that time out keep running, so the tests share a limited pool of
 * them across the process. Tests that leave helpers hanging must release them before they end.
 */
#include "shell/shutdown.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "controller/devices/bounded.hpp"
#include "services_testing/shell_fakes.hpp"
#include "services_testing/temp_folder.hpp"
#include "session/settings_json.hpp"

namespace {

using namespace std::chrono_literals;

TEST(BoundedShutdown, StopsTheGovernorBeforeTheController) {
    std::vector<std::string> order;
    std::mutex lock;
    // Called from the test's thread for the flush and from the helper for the two stops, hence the
    // lock.
    auto note = [&](const char* what) {
        std::lock_guard guard(lock);
        order.emplace_back(what);
    };
    const bounded_shutdown::Targets targets{.flush_settings = [&] { note("flush"); },
                                            .stop_governor = [&] { note("governor"); },
                                            .stop_controller = [&] { note("controller"); }};
    EXPECT_TRUE(bounded_shutdown::shutdown_bounded(targets));
    EXPECT_EQ(order, (std::vector<std::string>{"flush", "governor", "controller"}));
    // With nothing to stop, the call succeeds without starting a helper.
    EXPECT_TRUE(bounded_shutdown::shutdown_bounded({}));
}

TEST(BoundedShutdown, AHungStopGivesUpAtTheLimitAfterTheSettingsAreWritten) {
    std::atomic<bool> flushed{false};
    // Shared and captured by value, because the abandoned helper can still read it after this
    // test's locals are gone. The flushed flag may be captured by reference, since the flush runs
    // inside the call.
    auto release = std::make_shared<std::atomic<bool>>(false);
    const bounded_shutdown::Targets targets{.flush_settings = [&] { flushed = true; },
                                            .stop_governor = {},
                                            .stop_controller =
                                                [release] {
                                                    while (!release->load()) std::this_thread::sleep_for(5ms);
                                                }};
    testing::internal::CaptureStderr();
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(bounded_shutdown::shutdown_bounded(targets, 200ms));
    // The limit is 200 ms. The loose bound of 3 s tolerates a slow machine, yet still shows that
    // the call did not wait for the hung stop.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
    // The message is a fixed text, so it says 5 s even with the shorter limit used here.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "the audio engine did not stop within 5 s; quitting anyway\n");
    EXPECT_TRUE(flushed);
    // Ends the helper's loop, so that it finishes and frees its place for later tests.
    release->store(true);
}

TEST(BoundedShutdown, FourHungHelpersRefuseTheStopButTheSettingsAreStillWritten) {
    auto release = std::make_shared<std::atomic<bool>>(false);
    // Each pass leaves one helper behind: the call gives up after 1 ms while its work keeps
    // looping. The join waits only for the call, so after four passes all the places are taken.
    for (int i = 0; i < 4; ++i) {
        std::thread([release] {
            (void)devices::run_with_timeout("test-hung", 1ms, [release] {
                while (!release->load()) std::this_thread::sleep_for(5ms);
            });
        }).join();
    }
    std::atomic<bool> flushed{false};
    std::atomic<bool> stopped{false};
    testing::internal::CaptureStderr();
    // No place is left for the stop, so it is refused and never runs, and the result is the same
    // as for a timeout. The flush needs no helper and still takes place.
    EXPECT_FALSE(bounded_shutdown::shutdown_bounded({.flush_settings = [&] { flushed = true; },
                                                     .stop_governor = {},
                                                     .stop_controller = [&] { stopped = true; }}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "the audio engine did not stop within 5 s; quitting anyway\n");
    EXPECT_TRUE(flushed);
    EXPECT_FALSE(stopped);
    // The wait below lasts until the count of running helpers is back at zero, otherwise a later
    // test could be refused too.
    release->store(true);
    while (devices::call_counter().load() != 0) std::this_thread::sleep_for(5ms);
}

TEST(BoundedShutdown, SettingsEditedJustBeforeQuittingAreOnDisk) {
    shell_testing::TempFolder folder;
    auto source = std::make_shared<shell_testing::HeldSource>(devices::Devices{});
    auto controller =
        shell_testing::make_controller(folder.path(), source, std::make_shared<shell_testing::NullSink>());
    // Starts from the controller's current settings, so the two edits change one field each and
    // leave the rest alone.
    auto settings = *session::settings::settings_from_text(controller->app_state().settings_json);
    settings.output_device = "edited-before-quit";
    ASSERT_TRUE(controller->update_settings(settings));
    std::this_thread::sleep_for(100ms);
    settings.keep_output = true;
    // The shutdown follows this edit directly, so the flush has to write whatever the saver has
    // not yet stored.
    ASSERT_TRUE(controller->update_settings(settings));
    // The null governor leaves its stop empty, so only the flush and the controller's stop run.
    EXPECT_TRUE(bounded_shutdown::shutdown_bounded(bounded_shutdown::targets(nullptr, controller)));
    std::ifstream in(folder / "settings.json");
    std::stringstream text;
    text << in.rdbuf();
    const auto stored = session::settings::settings_from_text(text.str());
    // Parsing must succeed before the fields are read. The first field proves the earlier edit was
    // kept, the second that the last one reached the file.
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->output_device, "edited-before-quit");
    EXPECT_TRUE(stored->keep_output);
    // A second run finds everything stopped and returns at once.
    EXPECT_TRUE(bounded_shutdown::shutdown_bounded(bounded_shutdown::targets(nullptr, controller)));
}

}  // namespace
