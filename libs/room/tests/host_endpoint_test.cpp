// The host endpoint's handshake bookkeeping, driven through an in-memory
// link: repeated messages, the pending limit, and hostile datagrams.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "room/endpoint.hpp"
#include "room/testing/memory_link.hpp"

namespace room::endpoint {
namespace {

using testing_link::Datagram;
using testing_link::MemoryLink;

struct Events final : HostEventSink {
    void event(const HostEvent& e) override { all.push_back(e); }
    std::vector<HostEvent> all;
};

struct Fixture {
    MemoryLink* link;
    HostEndpoint host;
    Events events;
    secret::Psk psk{7};

    Fixture(std::unique_ptr<MemoryLink> l = std::make_unique<MemoryLink>())
        : link(l.get()),
          host(std::move(l), *crypto::Identity::generate(), secret::Psk{7}, HostRoom{1, 16000, 0, "Lab", 1}) {
    }

    std::vector<Datagram> deliver(std::vector<std::uint8_t> bytes, const char* from, std::uint64_t now = 0) {
        link->sent.clear();
        link->inbox.push_back({std::move(bytes), *SocketAddress::parse(from)});
        host.receive_all(now, events);
        return link->sent;
    }
};

TEST(HostEndpoint, RepeatsMessageTwoAndTheWelcomeForRepeatedMessages) {
    Fixture f;
    const auto member = *crypto::Identity::generate();
    auto client = *crypto::ClientHandshake::start(member, f.psk, 1, 99);
    const auto m2 = f.deliver(client.packet(), "127.0.0.2:5000");
    ASSERT_EQ(m2.size(), 1u);
    EXPECT_EQ(f.deliver(client.packet(), "127.0.0.2:5000").at(0).bytes, m2[0].bytes) << "same bytes again";

    auto [session, m3] = *std::move(client).on_hs2(m2[0].bytes, {1, "Ann"}, std::nullopt);
    const auto welcome = f.deliver(m3, "127.0.0.2:5000");
    ASSERT_EQ(welcome.size(), 1u);
    ASSERT_EQ(f.events.all.size(), 1u);
    EXPECT_EQ(std::get<host_event::Joined>(f.events.all[0]).name.view(), "Ann");
    const auto again = f.deliver(m3, "127.0.0.2:5000");
    ASSERT_EQ(again.size(), 1u);
    EXPECT_NE(again[0].bytes, welcome[0].bytes) << "sealed with a new counter";
    std::array<std::uint8_t, kDatagramSize> plain{};
    const auto n = session.open(again[0].bytes, plain);
    ASSERT_TRUE(n);
    EXPECT_EQ(plain[0], wire::kWelcomeMarker);
    EXPECT_EQ(wire::Welcome::decode({plain.data() + 1, *n - 1})->node_id, 1);
    EXPECT_EQ(f.events.all.size(), 1u) << "no second join";
}

// Hellos that must not keep a real member out: one captured hello replayed
// from 20 addresses (again 5 s later), fresh hellos from one address, and
// fresh hellos from 20 addresses, more than the table holds. After each the
// member joins within 5 s.
TEST(HostEndpoint, AFloodOfHellosLeavesRoomForARealMember) {
    enum class Flood { ReplayedFrom20, FreshFromOne, FreshFrom20 };
    struct Case {
        Flood flood;
        std::size_t most_pending;  // before the member comes
    };
    const auto other = *crypto::Identity::generate();
    for (const Case& c : {Case{Flood::ReplayedFrom20, 1}, Case{Flood::FreshFromOne, kMaxPendingPerAddress},
                          Case{Flood::FreshFrom20, kMaxPending}}) {
        Fixture f;
        const auto captured = crypto::ClientHandshake::start(other, f.psk, 1, 5)->packet();
        std::size_t answers = 0;
        for (const std::uint64_t at : {std::uint64_t{0}, std::uint64_t{5'000'000}}) {
            for (std::uint32_t i = 0; i < 20; ++i) {
                const auto from = fmt::format("10.0.0.{}:4000", c.flood == Flood::FreshFromOne ? 1 : i + 1);
                const auto hello = c.flood == Flood::ReplayedFrom20
                                       ? captured
                                       : crypto::ClientHandshake::start(other, f.psk, 1, i + 100)->packet();
                answers += f.deliver(hello, from.c_str(), at).size();
                ASSERT_LE(f.host.pending_handshakes(), c.most_pending) << static_cast<int>(c.flood);
            }
        }
        if (c.flood == Flood::ReplayedFrom20) {
            EXPECT_EQ(answers, 2u) << "the first address, and its repeat";
        }

        const auto member = *crypto::Identity::generate();
        auto client = *crypto::ClientHandshake::start(member, f.psk, 1, 77);
        const auto m2 = f.deliver(client.packet(), "127.0.0.99:5000", 6'000'000);
        ASSERT_EQ(m2.size(), 1u) << static_cast<int>(c.flood);
        auto [session, m3] = *std::move(client).on_hs2(m2[0].bytes, {1, "Ann"}, std::nullopt);
        f.events.all.clear();
        ASSERT_EQ(f.deliver(m3, "127.0.0.99:5000", 6'001'000).size(), 1u);
        ASSERT_EQ(f.events.all.size(), 1u);
        EXPECT_EQ(std::get<host_event::Joined>(f.events.all[0]).name.view(), "Ann");
    }
}

TEST(HostEndpoint, AnswersAReplayedHelloAgainOnlyOnceItsSlotTimeHasRunOut) {
    Fixture f;
    const auto hello = crypto::ClientHandshake::start(*crypto::Identity::generate(), f.psk, 1, 5)->packet();
    EXPECT_EQ(f.deliver(hello, "10.0.0.1:4000", 0).size(), 1u);
    EXPECT_TRUE(f.deliver(hello, "10.0.0.2:4000", kPendingLifetimeUs - 1).empty());
    f.host.expire(kPendingLifetimeUs, f.events);
    EXPECT_EQ(f.deliver(hello, "10.0.0.2:4000", kPendingLifetimeUs).size(), 1u);
}

// Its own member may send a hello again after its slot was given back to a
// flood: that is a retry, not a replay.
TEST(HostEndpoint, TheMemberOfAHelloMaySendItAgainAfterItsSlotWasGivenBack) {
    Fixture f;
    const auto other = *crypto::Identity::generate();
    auto client = *crypto::ClientHandshake::start(*crypto::Identity::generate(), f.psk, 1, 5);
    ASSERT_EQ(f.deliver(client.packet(), "127.0.0.99:5000", 0).size(), 1u);
    for (std::uint32_t i = 0; i < kMaxPending; ++i) {
        const auto from = fmt::format("10.0.1.{}:4000", i + 1);
        f.deliver(crypto::ClientHandshake::start(other, f.psk, 1, i + 100)->packet(), from.c_str(), 1000 + i);
    }
    const auto m2 = f.deliver(client.packet(), "127.0.0.99:5000", 2'000'000);
    ASSERT_EQ(m2.size(), 1u);
    auto [session, m3] = *std::move(client).on_hs2(m2[0].bytes, {1, "Ann"}, std::nullopt);
    f.events.all.clear();
    ASSERT_EQ(f.deliver(m3, "127.0.0.99:5000", 2'001'000).size(), 1u);
    EXPECT_TRUE(std::holds_alternative<host_event::Joined>(f.events.all.at(0)));
}

TEST(HostEndpoint, ForgetsFailingAddressesOnceTheirWindowAndBlockRanOut) {
    Fixture f;
    for (int i = 0; i < 100; ++i)
        f.host.record_failure(*SocketAddress::parse(fmt::format("10.0.{}.{}:1", i / 200, i % 200)), 0);
    for (int i = 0; i < 5; ++i) f.host.record_failure(*SocketAddress::parse("10.9.9.9:1"), 1);
    EXPECT_EQ(f.host.failing_addresses(), 101u);
    f.host.expire(kFailureWindowUs + 1, f.events);
    EXPECT_EQ(f.host.failing_addresses(), 1u) << "the blocked one stays while its block runs";
    EXPECT_TRUE(f.deliver(std::vector<std::uint8_t>(48, 0xA0), "10.9.9.9:7", kFailureWindowUs).empty());
    f.host.expire(kBlockUs + 2, f.events);
    EXPECT_EQ(f.host.failing_addresses(), 0u);
}

TEST(HostEndpoint, DropsHostileDatagramsWithoutAnAnswer) {
    Fixture f;
    std::mt19937 rng(7);
    const std::uint8_t firsts[] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xD0, 0x00, 0xFF};
    std::size_t answered = 0;
    for (int i = 0; i < 20000; ++i) {
        std::vector<std::uint8_t> p(rng() % 1300);
        for (auto& b : p) b = static_cast<std::uint8_t>(rng());
        if (!p.empty()) p[0] = firsts[rng() % std::size(firsts)];
        for (const auto& sent : f.deliver(p, "127.0.0.3:4000", static_cast<std::uint64_t>(i) * 1000)) {
            // A probe, or a message 1 that happens to be well formed (it is only a key).
            ++answered;
            const bool probe = sent.bytes.at(0) == kProbeReply && p.size() >= kProbeRequestSize;
            EXPECT_TRUE(probe || sent.bytes.at(0) == crypto::kHandshake2);
        }
    }
    EXPECT_GT(answered, 0u);
    EXPECT_EQ(f.host.occupied(), 0u);
}

}  // namespace
}  // namespace room::endpoint
