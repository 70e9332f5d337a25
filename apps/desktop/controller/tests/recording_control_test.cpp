/*
 * Drives the controller's recording calls on a fake engine and compares their answers with the app
 * state and with the lines the sink received. A take goes from refused, through started, to
 * stopped and deleted, and the state returned by the start must agree with the app state and the
 * paths of the stop's summary. The sink is cleared between phases, so a check sees just what came
 * after the last clear.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "controller/recordings/folder.hpp"
#include "controller_fixture.hpp"

namespace {

using namespace controller_test;
using api::EngineState;
namespace fs = std::filesystem;

class RecordingControl : public ControllerFixture {};

TEST_F(RecordingControl, NeedsRunningProcessing) {
    auto c = make_ready();
    EXPECT_EQ(c->start_recording(api::Tracks::Both).error(),
              "Recording needs the engine to be running. Start the engine first.");
    EXPECT_EQ(c->stop_recording().error(), "No recording is in progress.");
    // A refused call must not announce anything.
    EXPECT_TRUE(sink->lines().empty());
}

TEST_F(RecordingControl, StartsAndStopsATakeAndGuardsDeletion) {
    auto c = make_ready();
    ASSERT_TRUE(c->start_with(std::nullopt));
    ASSERT_TRUE(wait_running(*c));
    // Drops what starting the engine wrote, so that the lines checked below belong to the
    // recording calls.
    sink->clear();

    const auto folder = config().recordings_dir;
    const auto state = c->start_recording(api::Tracks::Processed);
    ASSERT_TRUE(state) << state.error();
    ASSERT_EQ(state->paths.size(), 1u);
    const std::string name = fs::path(state->paths[0]).filename().string();
    ASSERT_TRUE(name.ends_with("-processed.wav")) << name;
    // The ending "-processed.wav" has 14 characters; what is left in front of it must be a valid
    // take id.
    EXPECT_TRUE(recordings::is_stamp(name.substr(0, name.size() - 14)));
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
    EXPECT_EQ(c->app_state().recording, state);
    EXPECT_EQ(c->start_recording(api::Tracks::Both).error(), "A recording is already in progress.");
    // No take with this id was made yet, so this answer shows that the running recording is
    // checked before the file is looked for.
    EXPECT_EQ(c->delete_recording("20250102-030405").error(),
              "Stop the recording before deleting recordings.");
    EXPECT_EQ(sink->lines(), (std::vector<std::string>{"status running", "tray"}));

    const auto summary = c->stop_recording();
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->paths, state->paths);
    EXPECT_EQ(summary->duration_sec, 1.0);
    EXPECT_EQ(c->app_state().recording, std::nullopt);
    sink->clear();
    EXPECT_EQ(c->stop_recording().error(), "No recording is in progress.");
    EXPECT_TRUE(sink->lines().empty());

    // The fake engine writes nothing: a take file made here stands for it.
    std::ofstream(folder / "20250102-030405-original.wav") << "x";
    const auto left = c->delete_recording("20250102-030405");
    ASSERT_TRUE(left) << left.error();
    EXPECT_TRUE(left->empty());
    EXPECT_EQ(c->delete_recording("../x").error(), "That is not a recording of Vellumix.");
}

}  // namespace
