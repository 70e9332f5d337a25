// The controller's room operations on fake engines: refused with rooms
// switched off; with them on, what the engine is started with for hosting
// and joining, and removing, switching and leaving through the engine.
#include <future>
#include <regex>

#include "controller/room/roomctl.hpp"
#include "controller_fixture.hpp"

using namespace controller_test;
using api::EngineState;
using api::RoomLinkState;
using api::RoomMode;
using api::RoomRole;

namespace {

class RoomControl : public ControllerFixture {};

TEST_F(RoomControl, WithRoomsSwitchedOffHostJoinAndDiscoverRefuseAndTheRestFindNoRoom) {
    auto c = make_ready();
    const std::string off = "Rooms are not available in this version.";
    EXPECT_EQ(c->room_host_start("Lab", RoomMode::SingleAudio), std::unexpected(off));
    EXPECT_EQ(c->room_join("H4RT-9BNW", std::nullopt), std::unexpected(off));
    EXPECT_EQ(c->discover_rooms(), std::unexpected(off));
    // Leaving succeeds without a room, so a caller need not ask first. Removing a member and
    // changing the mode are refused for lack of a hosted room, not because rooms are off.
    EXPECT_TRUE(c->room_leave().has_value());
    EXPECT_EQ(c->room_kick(3), std::unexpected("Only the host of a room can remove a member."));
    EXPECT_EQ(c->room_set_mode(RoomMode::SpeakerTiles),
              std::unexpected("Only the host of a room can change its mode."));
    EXPECT_EQ(c->room_status(), std::nullopt);
    EXPECT_EQ(c->app_state().engine, EngineState::Stopped);
}

TEST_F(RoomControl, HostingStartsTheEngineWithARoomAndReportsTheEnginesRoom) {
    rooms = true;
    auto c = make_ready();
    // The held engine keeps the start unfinished, so the Starting status can be seen. Hosting
    // waits for the engine, which is why it runs on a second thread while this one looks at the
    // status and then releases the engine.
    engines->hold();
    auto hosting = std::async(std::launch::async, [&] {
        return c->room_host_start("  Design review\u3000", RoomMode::SpeakerTiles);
    });
    ASSERT_TRUE(eventually([&] { return c->room_status().has_value(); }));
    const auto starting = *c->room_status();
    EXPECT_EQ(starting.state, RoomLinkState::Starting);
    // The blanks around the name are trimmed, including the ideographic space U+3000 at its end.
    EXPECT_EQ(starting.room_name, "Design review");
    ASSERT_EQ(starting.members.size(), 1u);
    EXPECT_TRUE(starting.members[0].is_host && starting.members[0].is_self);
    engines->release();
    auto status = hosting.get();
    ASSERT_TRUE(status.has_value()) << status.error();

    // What the engine was asked for: a host's room on the loopback address,
    // named as chosen and not announced in a simulated run.
    const auto room = engines->config(0)->room;
    ASSERT_TRUE(room.has_value());
    EXPECT_TRUE(room->is_host());
    EXPECT_EQ(room->room_name, "Design review");
    EXPECT_EQ(room->display_name, "Simulated laptop");
    EXPECT_EQ(room->bind.to_string(), "127.0.0.1:0");
    EXPECT_FALSE(room->announce);

    // What is reported is the engine's room.
    EXPECT_EQ(status->role, RoomRole::Host);
    EXPECT_EQ(status->state, RoomLinkState::Active);
    EXPECT_EQ(status->mode, RoomMode::SpeakerTiles);
    EXPECT_EQ(status->host_address, "127.0.0.1:0");
    ASSERT_TRUE(status->code.has_value());
    // Two groups of four symbols. The set leaves out the letters I, L, O and U.
    EXPECT_TRUE(std::regex_match(*status->code, std::regex("[0-9A-HJKMNP-TV-Z]{4}-[0-9A-HJKMNP-TV-Z]{4}")));
    // The host has a row in the member list but is not counted in this line.
    EXPECT_EQ(c->tray_state().room_line, "Room: Design review, hosting, 0 members");
    EXPECT_EQ(c->status_event().room, c->room_status());
    EXPECT_EQ(c->app_state().engine, EngineState::Running);
    // The room's mode is saved like any other setting; its role is not.
    EXPECT_EQ(current(*c).room.mode, session::room_settings::RoomModeSetting::SpeakerTiles);

    auto record = engines->record(0);
    {
        // Other threads may read the fake engine's status at the same time, so the rows are added
        // under its lock.
        std::lock_guard lock(record->mutex);
        record->status.room->members.push_back(room_row("Ana", 3));
        record->status.room->members.push_back(room_row("Far", 300));
    }
    EXPECT_EQ(roomctl::room_line(*c->room_status()), "Room: Design review, hosting, 2 members");
    EXPECT_EQ(c->room_kick(0), std::unexpected("The host cannot be removed from its own room."));
    const std::string gone = "That member is not in the room (they may have left already).";
    EXPECT_EQ(c->room_kick(7), std::unexpected(gone));
    // The row with id 300 is in the list and is refused all the same. Cut down to one byte it
    // would become 44 and could name somebody else.
    EXPECT_EQ(c->room_kick(300), std::unexpected(gone));  // node ids fit one byte
    auto kicked = c->room_kick(3);
    ASSERT_TRUE(kicked.has_value()) << kicked.error();
    // The three refused calls never reached the engine; the one valid id did.
    EXPECT_EQ(record->removed, std::vector<std::uint8_t>{3});
    // The host and the row with id 300 are left.
    EXPECT_EQ(kicked->members.size(), 2u);

    auto switched = c->room_set_mode(RoomMode::SingleAudio);
    ASSERT_TRUE(switched.has_value()) << switched.error();
    EXPECT_EQ(switched->mode, RoomMode::SingleAudio);
    EXPECT_EQ(current(*c).room.mode, session::room_settings::RoomModeSetting::SingleAudio);

    ASSERT_TRUE(c->room_leave().has_value());
    EXPECT_EQ(c->room_status(), std::nullopt);
    EXPECT_EQ(c->app_state().engine, EngineState::Running);  // processing goes on without the room
    // Leaving started the engine a second time, now without a room, and that start has index 1.
    EXPECT_FALSE(engines->config(1)->room.has_value());
}

TEST_F(RoomControl, AHostNameIsCheckedBeforeAnythingStarts) {
    rooms = true;
    auto c = make_ready();
    // One character over the limit of 40.
    EXPECT_EQ(c->room_host_start(std::string(41, 'x'), RoomMode::SingleAudio),
              std::unexpected("The room name can have at most 40 characters."));
    // U+0085 and U+009F take two bytes in UTF-8, neither of them below 0x20, so a check of single
    // bytes for low control values would miss them.
    EXPECT_EQ(c->room_host_start("La\u0085b", RoomMode::SingleAudio),
              std::unexpected("The room name cannot contain control characters."));
    EXPECT_EQ(c->room_host_start("La\u0007b", RoomMode::SingleAudio),
              std::unexpected("The room name cannot contain control characters."));
    EXPECT_EQ(c->room_host_start("La\u009Fb", RoomMode::SingleAudio),
              std::unexpected("The room name cannot contain control characters."));
    // The refusals come before the engine is touched.
    EXPECT_EQ(c->app_state().engine, EngineState::Stopped);
}

TEST_F(RoomControl, JoiningByAddressOrInviteStartsAMembersRoom) {
    rooms = true;
    // Makes the simulated microphone source answer that another app holds the microphone, which
    // the poller check further down relies on.
    raw_mic_busy = true;
    auto c = make_ready();
    // Two rooms on the simulated network: a code alone does not say which.
    EXPECT_EQ(
        c->room_join("h4rt-9bnw", std::nullopt),
        std::unexpected(
            "More than one room was found. Choose the room from the list, or enter the host's address."));
    // The last letter, U, is not in the code alphabet. The answer is about the code and not about
    // several rooms, so the code is checked before the network is searched.
    EXPECT_EQ(c->room_join("H4RT-9BNU", std::nullopt),
              std::unexpected("That is not a room code. It has 8 letters and digits, like AB12-CD34."));

    // A code typed in lower case with a space for the hyphen is accepted, and the address given
    // with it makes a search needless. The engine gets the plain form H4RT9BNW.
    auto joined = c->room_join("h4rt 9bnw", "127.0.0.1:47602");
    ASSERT_TRUE(joined.has_value()) << joined.error();
    // This copy of the settings shares the busy flag with the first session through a pointer, so
    // the flag can still be read after the second join has ended that session.
    const auto room = engines->config(0)->room;
    ASSERT_TRUE(room.has_value());
    // Has to hold before std::get below, which throws when the role is another kind.
    ASSERT_FALSE(room->is_host());
    const auto& member = std::get<audio_engine::room::role::Member>(room->role);
    EXPECT_EQ(member.host.to_string(), "127.0.0.1:47602");
    EXPECT_EQ(member.code.symbols(), "H4RT9BNW");
    // Port 0 lets the system choose a free port; a host on the loopback address is joined from the
    // loopback address.
    EXPECT_EQ(room->bind.to_string(), "127.0.0.1:0");
    EXPECT_EQ(joined->role, RoomRole::Member);
    EXPECT_EQ(joined->room_name, "Fake room");
    EXPECT_EQ(roomctl::room_line(*joined), "In a room: Fake room, you are not heard now");
    // The poller tells the room that another app holds the built-in microphone.
    EXPECT_TRUE(eventually([&] { return room->raw_mic_busy->load(); }));
    // The status thread keeps a host found on the local network for next time.
    EXPECT_TRUE(eventually([&] { return current(*c).room.last_host_address == "127.0.0.1:47602"; }));
    EXPECT_EQ(c->room_kick(0), std::unexpected("Only the host of a room can remove a member."));
    EXPECT_EQ(c->room_set_mode(RoomMode::SpeakerTiles),
              std::unexpected("Only the host of a room can change its mode."));

    // The link carries both the code and the host, so no separate address is needed. Joining while
    // already in a room moves to the new one without a call to leave.
    auto by_link =
        c->room_join("vlmxroom://join?code=H4RT9BNW&host=127.0.0.1:47601&rid=5a1e0001", std::nullopt);
    ASSERT_TRUE(by_link.has_value()) << by_link.error();
    EXPECT_EQ(by_link->host_address, "127.0.0.1:47601");
    // The first session's poller has stopped and cleared its flag.
    EXPECT_FALSE(room->raw_mic_busy->load());
}

TEST_F(RoomControl, TheSimulatedNetworkHasTwoRoomsInAFixedOrder) {
    rooms = true;
    // Searching for rooms needs no running engine. The first room found has the address and room
    // id used in the invite link of the test above.
    auto c = make();
    auto found = c->discover_rooms();
    ASSERT_TRUE(found.has_value());
    ASSERT_EQ(found->size(), 2u);
    EXPECT_EQ(
        (*found)[0].to_json(),
        R"({"name":"Simulated boardroom","address":"127.0.0.1:47601","mode":"singleAudio","members":2,"roomId":"5a1e0001"})");
    EXPECT_EQ((*found)[1].name, "Simulated team room");
    EXPECT_EQ((*found)[1].mode, RoomMode::SpeakerTiles);
}

}  // namespace
