// The processing thread's ends of the network rings, drained into the real
// host and member cores: joins, leaves, messages and the Welcome arrive
// where the cores keep them.
#include <gtest/gtest.h>

#include "room/chain.hpp"
#include "room/config.hpp"
#include "room/floor.hpp"
#include "room/host.hpp"
#include "room/member.hpp"
#include "room/remover.hpp"
#include "room/runtime.hpp"

namespace room::runtime {
namespace {

namespace ev = endpoint::host_event;

TEST(HostAudioPort, HandsJoinsLeavesAndMessagesToTheHostCore) {
    const config::RoomConfig config{};
    auto core = *host::HostCore::build(config, 1, chain::MicChain::external(config), remover::RemoverConfig{},
                                       floor::FloorConfig{});
    // The endpoint's link is never used here.
    auto [net, port] = host_ports(
        endpoint::HostEndpoint(nullptr, *crypto::Identity::generate(), secret::Psk{}, endpoint::HostRoom{}));
    // Events pushed on the network side wait in the ring until port.drain hands them to the core,
    // so nothing in the core changes between here and the drain.
    ASSERT_TRUE(net.to_dsp->push_one(ev::Joined{3, {}, endpoint::ShortName::from("Ann")}));
    ASSERT_TRUE(net.to_dsp->push_one(ev::Joined{11, {}, endpoint::ShortName::from("Bob")}));  // slot 11 mod 8
    // The -20 in the meta's float group is the level that telemetry reports for node 3 below.
    wire::MicMeta meta{3, {}, 1, 0, {-20.0f, -60.0f, 0.5f}};
    ASSERT_TRUE(net.to_dsp->push_one(ev::Message{3, 1000, meta}));
    port.drain(core, 1000);
    // t is a copy taken after the first drain, which is why the check after the leave asks the
    // core for telemetry again.
    auto t = core.telemetry();
    EXPECT_TRUE(t.nodes[3].connected);
    EXPECT_TRUE(t.nodes[11 % 8].connected);
    EXPECT_FLOAT_EQ(t.nodes[3].level_db, -20.0f);

    ASSERT_TRUE(net.to_dsp->push_one(ev::Left{3, ev::LeftReason::Leave}));
    port.drain(core, 2000);
    EXPECT_FALSE(core.telemetry().nodes[3].connected);

    // The other direction: send queues the message for the network side, and the true given here
    // must come out as the broadcast flag.
    port.send({wire::RoomState{}, true, 0});
    HostOutgoing out;
    ASSERT_TRUE(net.from_dsp->pop_one(out));
    EXPECT_TRUE(out.broadcast);
}

TEST(MemberAudioPort, TheWelcomeSetsNodeAndModeAndFailuresClearConnected) {
    auto core = *member::MemberCore::new_external(config::RoomConfig{}, 0, 1);
    auto endpoint = *endpoint::MemberEndpoint::create(
        nullptr, {}, 1, *secret::SocketAddress::parse("127.0.0.1:1"), std::nullopt, "Ann");
    auto [net, port] = member_ports(std::move(endpoint));
    // This message is dropped, not held back: after the Welcome a second send leaves one message
    // in the ring, not two.
    port.send(wire::ControlMessage{});
    EXPECT_EQ(net.from_dsp->available(), 0u) << "nothing goes out before the Welcome";

    WelcomeInfo welcome;
    welcome.node_id = 4;
    welcome.mode = 2;
    ASSERT_TRUE(net.to_dsp->push_one(to_member::Welcome{welcome}));
    // Pushed behind the Welcome and drained with it, HostSilent raises its own flag and leaves
    // connected set.
    ASSERT_TRUE(net.to_dsp->push_one(to_member::HostSilent{}));
    port.drain_inner(core);
    EXPECT_EQ(core.node_id(), 4);
    EXPECT_EQ(core.mode(), 2);
    EXPECT_TRUE(port.connected);
    EXPECT_TRUE(port.host_silent);
    port.send(wire::ControlMessage{});
    EXPECT_EQ(net.from_dsp->available(), 1u);

    ASSERT_TRUE(net.to_dsp->push_one(to_member::Reconnecting{}));
    // Both events are handled in one drain: the reconnection is counted once, and the failure text
    // stays readable after connected is cleared.
    ASSERT_TRUE(net.to_dsp->push_one(to_member::Failed{InlineText::from("the host did not answer")}));
    port.drain_inner(core);
    EXPECT_FALSE(port.connected);
    EXPECT_EQ(port.reconnections, 1u);
    EXPECT_EQ(port.failure.view(), "the host did not answer");
}

}  // namespace
}  // namespace room::runtime
