// The room commands over a real controller on the simulated devices, with
// rooms switched off as in the product: argument and mode checks first, the
// refusal texts, the application state published by host, join and leave,
// and the self-test's search of the config folder for a room code.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "dispatcher_fixture.hpp"
#include "session/settings_json.hpp"

using commands::Answer;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Lets the tests compare exact numbers of published application states, which is only possible
// once the start-up has stopped adding its own.
class RoomCommands : public commands_testing::DispatcherFixture {
protected:
    void SetUp() override {
        DispatcherFixture::SetUp();
        // A fatal failure in the base set-up returns only from that function, so it has to be
        // checked here before its objects are used.
        if (HasFatalFailure()) return;
        state.selftest = true;
        // The start-up publishes on its own threads; count from when it is quiet.
        for (int seen = -1; seen != sink->app_states.load();) {
            seen = sink->app_states.load();
            std::this_thread::sleep_for(150ms);
        }
    }
};

const std::string kOff = "Rooms are not available in this version.";

// Rooms are off in this fixture, so getting the mode text instead of the switched-off text shows
// which check runs first. The name differs from a valid one only in its first letter, so modes are
// matched by exact case.
TEST_F(RoomCommands, AnUnknownModeIsRefusedBeforeAnythingElse) {
    const int before = sink->app_states.load();
    const std::string unknown = "Unknown room mode 'SingleAudio'. Use 'singleAudio' or 'speakerTiles'.";
    EXPECT_EQ(call("room_host_start", {{"mode", "SingleAudio"}}), std::unexpected(unknown));
    EXPECT_EQ(call("room_set_mode", {{"mode", "SingleAudio"}}), std::unexpected(unknown));
    // Hosting publishes even when it is refused for being switched off, so an unchanged count
    // shows that a bad mode stops the command earlier than that.
    EXPECT_EQ(sink->app_states.load(), before);
    EXPECT_EQ(call("room_host_start", {{"name", "Lab"}}),
              std::unexpected("command room_host_start missing required key mode"));
    // A negative id cannot be a u32 and is refused as an argument, before the question of who
    // hosts the room comes up.
    EXPECT_EQ(call("room_kick", {{"id", -1}}),
              std::unexpected("invalid args `id` for command `room_kick`: invalid type: -1, expected u32"));
}

TEST_F(RoomCommands, WithRoomsSwitchedOffTheRoomOperationsRefuseOrFindNoRoom) {
    const int before = sink->app_states.load();
    // A null name is accepted as no name, so the refusal here is about rooms and not about the
    // arguments.
    EXPECT_EQ(call("room_host_start", {{"name", nullptr}, {"mode", "singleAudio"}}), std::unexpected(kOff));
    EXPECT_EQ(call("room_join", {{"code", "H4RT-9BNW"}}), std::unexpected(kOff));
    EXPECT_EQ(call("room_discover", json::object()), std::unexpected(kOff));
    // Leaving without being in a room is a success with nothing to return, not an error.
    EXPECT_EQ(call("room_leave", json::object()), Answer("null"));
    // Host, join and leave publish the application state whatever the outcome.
    EXPECT_EQ(sink->app_states.load(), before + 3);
    EXPECT_EQ(call("room_kick", {{"id", 3}}),
              std::unexpected("Only the host of a room can remove a member."));
    EXPECT_EQ(call("room_set_mode", {{"mode", "speakerTiles"}}),
              std::unexpected("Only the host of a room can change its mode."));
    EXPECT_EQ(call("get_room_status", json::object()), Answer("null"));
}

TEST_F(RoomCommands, TheCodeCheckSearchesTheConfigFolderOnlyInTheSelfTest) {
    // The fixture switched the flag on; it is changed here between calls, and the next call has to
    // follow it.
    state.selftest = false;
    EXPECT_EQ(call("selftest_room_code_check", {{"code", ""}}),
              std::unexpected("The self-test is not enabled."));
    state.selftest = true;
    std::ofstream(dir.path() / "notes.txt") << "nothing here";
    auto counted = call("selftest_room_code_check", {{"code", "AB12-CD34"}});
    ASSERT_TRUE(counted.has_value()) << counted.error();
    EXPECT_GE(std::stoi(*counted), 1);
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the search. Opening it again replaces the old content. The code is stored in lower case and
    // without its hyphen, ab12cd34 for AB12-CD34, and must still be found.
    std::ofstream(dir.path() / "notes.txt") << "{\"x\":\"ab12cd34\"}";
    EXPECT_EQ(call("selftest_room_code_check", {{"code", "AB12-CD34"}}),
              std::unexpected("The room code was found in a file under " + dir.path().string() + "."));
}

}  // namespace

namespace {

// Keeps the quiet start and the self-test flag of its base and changes only the answer to whether
// rooms may be used.
class RoomCommandsOn : public RoomCommands {
protected:
    bool rooms() const override { return true; }
};

TEST_F(RoomCommandsOn, ASimulatedRunHostsARoomNamedAfterThisComputerAndLeavesIt) {
    // Starting from the current settings keeps every other value as it is; only the output device
    // changes, and this happens before hosting starts.
    auto settings = session::settings::settings_from_text(controller->app_state().settings_json);
    ASSERT_TRUE(settings.has_value());
    settings->output_device = "simulated-output";
    ASSERT_TRUE(controller->update_settings(*settings).has_value());

    auto hosted = call("room_host_start", {{"name", nullptr}, {"mode", "speakerTiles"}});
    ASSERT_TRUE(hosted.has_value()) << hosted.error();
    const auto room = json::parse(*hosted);
    EXPECT_EQ(room["role"], "host");
    // The engine's room reports itself active once its processing runs.
    std::string state;
    // At most 500 rounds with 10 ms pauses, so about 5 s plus the calls themselves; the check
    // after the loop reports a room that never became active.
    for (int i = 0; i < 500 && state != "active"; ++i) {
        state = json::parse(*call("get_room_status", json::object()))["state"];
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(state, "active");
    EXPECT_EQ(room["mode"], "speakerTiles");
    EXPECT_EQ(room["roomName"], "Simulated laptop");
    EXPECT_TRUE(room["code"].is_string());
    EXPECT_EQ(json::parse(*call("get_room_status", json::object()))["code"], room["code"]);
    EXPECT_EQ(json::parse(*call("room_discover", json::object())).size(), 2u);
    EXPECT_EQ(call("room_leave", json::object()), Answer("null"));
    EXPECT_EQ(call("get_room_status", json::object()), Answer("null"));
    // Leaving ends the room but not the processing, which has to be running again without it.
    EXPECT_EQ(controller->app_state().engine, api::EngineState::Running);
}

}  // namespace
