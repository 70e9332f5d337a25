// Two simulated engines in one room on this machine: a host on
// 127.0.0.1:47600 and a member on 127.0.0.2, inside a private network
// namespace (when allowed) so that the fixed port cannot collide with other
// runs. The body runs on a thread of its own: only that thread and the
// engines' threads it starts move into the namespace.
#include <chrono>
#include <cmath>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "../../../room/tests/support/room_net_fixture.hpp"
#include "../support.hpp"
#include "audio_engine/engine.hpp"
#include "session/engine_glue.hpp"

namespace {

using namespace std::chrono_literals;
using audio_engine::engine::Engine;
using audio_engine::room::RoomEngineConfig;
using audio_engine::room::RoomLinkState;
namespace role = audio_engine::room::role;
using engine_test::make_pipeline;
using engine_test::SimDriver;

audio_engine::config::SimConfig with_room(RoomEngineConfig room) {
    auto config = engine_test::sim_config();
    config.engine.room = std::move(room);
    return config;
}

// The time of the first 10 ms window louder than -30 dBFS, if any.
std::optional<double> first_loud_second(const std::vector<float>& out) {
    for (std::size_t at = 0; at + 480 <= out.size(); at += 480) {
        if (engine_test::rms(out.data() + at, 480) > 0.03) return static_cast<double>(at) / 48000.0;
    }
    return std::nullopt;
}

void run_room() {
    if (!room::test::enter_private_loopback()) {
        GTEST_LOG_(INFO) << "no private network namespace (not root?): using the shared loopback";
    }
    const auto host_address = room::test::addr("127.0.0.1:47600");
    auto host_room = RoomEngineConfig::with_role("Desk", host_address, role::Host{0, std::nullopt});
    auto host = Engine::start_simulated(make_pipeline(), with_room(host_room));
    ASSERT_TRUE(host) << host.error().message();
    const auto code = room::secret::Invite::parse(*host->engine.status().room->invite)->code;

    auto member_room = RoomEngineConfig::with_role(
        "Ann", room::test::addr("127.0.0.2:0"),
        role::Member{host_address, *room::secret::RoomCode::parse(code), std::nullopt});
    auto member = Engine::start_simulated(make_pipeline(), with_room(member_room));
    ASSERT_TRUE(member) << member.error().message();

    const auto sine = [](std::size_t i) {
        return 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / 48000.0));
    };
    SimDriver member_driver(std::move(member->capture), std::move(member->playback), sine, 6.0);
    SimDriver host_driver(
        std::move(host->capture), std::move(host->playback), [](std::size_t) { return 0.0f; }, 6.0);

    std::this_thread::sleep_for(1500ms);
    const auto host_status = host->engine.status().room;
    const auto member_status = member->engine.status().room;
    ASSERT_TRUE(host_status && member_status);
    EXPECT_EQ(host_status->state, RoomLinkState::Active);
    EXPECT_EQ(member_status->state, RoomLinkState::Active);
    ASSERT_EQ(host_status->members.size(), 2u);
    EXPECT_EQ(host_status->members[1].name, "Ann");
    EXPECT_TRUE(host_status->members[1].connected);
    ASSERT_EQ(member_status->members.size(), 2u);
    EXPECT_EQ(member_status->members[1].name, "Desk");

    ASSERT_TRUE(host->engine.room_set_mode(true));
    EXPECT_TRUE(engine_test::eventually([&] { return member->engine.status().room->mode == 1; }));
    // The host's status follows its processing thread's next telemetry (every tenth hop).
    EXPECT_TRUE(engine_test::eventually([&] { return host->engine.status().room->mode == 1; }));
    ASSERT_TRUE(host->engine.room_set_mode(false));
    EXPECT_TRUE(engine_test::eventually([&] { return member->engine.status().room->mode == 0; }));
    const auto refused = member->engine.room_set_mode(true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "only the room host can do that");
    // The settings glue takes that refusal as nothing to switch on a member;
    // on the host it switches.
    using session::room_settings::RoomModeSetting;
    const auto on_member =
        session::engine_glue::apply_room_mode(member->engine, RoomModeSetting::SpeakerTiles);
    ASSERT_TRUE(on_member);
    EXPECT_FALSE(*on_member);
    const auto on_host = session::engine_glue::apply_room_mode(host->engine, RoomModeSetting::SingleAudio);
    ASSERT_TRUE(on_host);
    EXPECT_TRUE(*on_host);

    member_driver.finish();
    host_driver.finish();
    const auto heard = first_loud_second(host_driver.output());
    ASSERT_TRUE(heard) << "the member's sine never reached the host's output";
    EXPECT_LT(*heard, 1.0);

    auto summary = std::move(member->engine).stop();
    ASSERT_TRUE(summary.status.room);
    EXPECT_EQ(summary.status.room->state, RoomLinkState::Closed);
}

TEST(EngineRoom, AMembersVoiceReachesTheHostAndTheModeGoesBothWays) {
    std::thread body(run_room);
    body.join();
}

}  // namespace
