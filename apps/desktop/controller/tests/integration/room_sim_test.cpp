// Two controllers on simulated devices with real engines, one hosting a room
// over the loopback address and one joining it by its invite link: the
// member arrives, the mode reaches it, the host removes it, and both go on
// processing without a room.
#include <gtest/gtest.h>

#include "../support.hpp"
#include "controller/core/controller.hpp"
#include "controller/devices/source.hpp"
#include "session/settings_json.hpp"

namespace {

using namespace controller_test;
using api::RoomLinkState;
using api::RoomMode;
using api::RoomRole;

// A simulated controller with rooms switched on, ready to start.
struct RoomComputer {
    // Starts from the settings the controller already holds and changes only the devices and the
    // display name, so the remaining values stay valid as a set.
    explicit RoomComputer(std::string name) {
        auto config = simulated_config(dir.path());
        config.rooms = true;
        controller = controller::Controller::create(config, sink, {});
        auto settings = session::settings::settings_from_text(controller->app_state().settings_json).value();
        settings.input_device = "simulated-input";
        settings.output_device = "simulated-output";
        settings.room.display_name = std::move(name);
        EXPECT_TRUE(controller->update_settings(settings).has_value());
    }
    ~RoomComputer() { controller->shutdown(); }

    // Without a room this answers a default status, so the conditions polled below can read
    // members and state without testing for a value first.
    api::RoomStatus room() { return controller->room_status().value_or(api::RoomStatus{}); }

    // Declared first and therefore destroyed last: the directory behind the configuration is still
    // there when the controller is shut down and let go.
    TempDir dir;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::shared_ptr<controller::Controller> controller;
};

TEST(RoomOnSimulatedDevices, AMemberJoinsByInviteFollowsTheModeAndIsRemoved) {
    RoomComputer host("Desk");
    RoomComputer member("Ann");

    auto hosted = host.controller->room_host_start("Lab", RoomMode::SingleAudio);
    ASSERT_TRUE(hosted.has_value()) << hosted.error();
    EXPECT_EQ(hosted->role, RoomRole::Host);
    EXPECT_EQ(hosted->room_name, "Lab");
    ASSERT_TRUE(hosted->invite.has_value());
    ASSERT_TRUE(hosted->host_address.has_value());
    EXPECT_TRUE(hosted->host_address->starts_with("127.0.0.1:"));
    // Port 0 asks the system to choose a free port; the reported address must carry the chosen
    // one, since nobody can join at port 0.
    EXPECT_NE(*hosted->host_address, "127.0.0.1:0");

    auto joined = member.controller->room_join(*hosted->invite, std::nullopt);
    ASSERT_TRUE(joined.has_value()) << joined.error();
    EXPECT_EQ(joined->role, RoomRole::Member);
    ASSERT_TRUE(eventually(
        [&] {
            // One copy serves both checks, as the list may change between two calls. The size is
            // tested first so that the second row is read only when it exists.
            const auto rows = host.room().members;
            return rows.size() == 2u && rows[1].connected;
        },
        10000ms));
    // The host's list and the member's own state live in two controllers and need not change
    // together, so each is waited for.
    ASSERT_TRUE(eventually([&] { return member.room().state == RoomLinkState::Active; }, 10000ms));
    EXPECT_EQ(member.room().room_name, "Lab");
    // Copied while the member is still listed, because its id is needed for the removal below.
    const auto arrived = host.room().members[1];
    EXPECT_EQ(arrived.name, "Ann");

    // Only the host decides about the room.
    EXPECT_EQ(member.controller->room_set_mode(RoomMode::SpeakerTiles),
              std::unexpected("Only the host of a room can change its mode."));
    auto switched = host.controller->room_set_mode(RoomMode::SpeakerTiles);
    ASSERT_TRUE(switched.has_value()) << switched.error();
    EXPECT_EQ(switched->mode, RoomMode::SpeakerTiles) << "the answer shows the new mode";
    EXPECT_TRUE(eventually([&] { return member.room().mode == RoomMode::SpeakerTiles; }, 10000ms));

    auto removed = host.controller->room_kick(arrived.id);
    ASSERT_TRUE(removed.has_value()) << removed.error();
    EXPECT_TRUE(eventually([&] { return host.room().members.size() == 1u; }, 10000ms));
    // Asks only that the member is no longer active, not which state it ends in.
    EXPECT_TRUE(eventually([&] { return member.room().state != RoomLinkState::Active; }, 10000ms));

    // Captured around the two leaves alone, so a complaint about the reference converter found
    // below was written while leaving.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(member.controller->room_leave().has_value());
    ASSERT_TRUE(host.controller->room_leave().has_value());
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said.find("did not return the reference converter"), std::string::npos) << said;
    EXPECT_EQ(host.controller->room_status(), std::nullopt);
    // The test never calls a start itself, yet both engines must be running once the room is gone.
    EXPECT_EQ(host.controller->app_state().engine, api::EngineState::Running);
    EXPECT_EQ(member.controller->app_state().engine, api::EngineState::Running);
}

}  // namespace
