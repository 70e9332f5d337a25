// The host endpoint's handshake bookkeeping, driven through an in-memory
// link: repeated messages, the pending limit, and hostile datagrams.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <random>

#include "room/endpoint.hpp"
#include "room/testing/memory_link.hpp"

namespace room::endpoint {
namespace {

using testing_link::Datagram;
using testing_link::MemoryLink;

// Keeps events across deliveries, so a test that counts the outcome of one step has to clear the
// list first.
struct Events final : HostEventSink {
    void event(const HostEvent& e) override { all.push_back(e); }
    std::vector<HostEvent> all;
};

// Owns a host endpoint and keeps a plain pointer to the link inside it, through which datagrams
// are injected and answers read. The pointer is valid only as long as host lives.
struct Fixture {
    // Must stay declared before host: members are initialised in declaration order, and l.get()
    // has to run before the unique_ptr is moved into the endpoint, or it would yield null.
    MemoryLink* link;
    HostEndpoint host;
    Events events;
    // Holds the same value as the key passed to the host in the constructor; clients start their
    // handshakes from this copy, so the two have to match.
    secret::Psk psk{7};

    Fixture(std::unique_ptr<MemoryLink> l = std::make_unique<MemoryLink>())
        : link(l.get()),
          host(std::move(l), *crypto::Identity::generate(), secret::Psk{7}, HostRoom{1, 16000, 0, "Lab", 1}) {
    }

    // Hands the host one datagram at time now, in microseconds, and returns just what it sent in
    // response, since sent is cleared first. The address must parse, as the result is dereferenced
    // unchecked.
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
    // The client is still waiting for message 2, so the repeat stands for a lost answer. It has to
    // happen before on_hs2, which consumes the client.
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
    // The first welcome is never opened, so this also shows that the session accepts the second
    // one after a gap.
    const auto n = session.open(again[0].bytes, plain);
    ASSERT_TRUE(n);
    EXPECT_EQ(plain[0], wire::kWelcomeMarker);
    // The first byte is the marker, so the encoded welcome is the remaining n - 1 bytes.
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
    // The bounds follow from who sends: copies of one hello share a single entry, fresh hellos
    // from one address stop at the limit per address, and fresh hellos from many addresses stop at
    // the table size less the slots kept for returning members.
    for (const Case& c : {Case{Flood::ReplayedFrom20, 1}, Case{Flood::FreshFromOne, kMaxPendingPerAddress},
                          Case{Flood::FreshFrom20, kMaxPending - kKeptForReturning}}) {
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
                // Checked after each hello rather than at the end, so a brief overshoot would fail
                // too.
                ASSERT_LE(f.host.pending_handshakes(), c.most_pending) << static_cast<int>(c.flood);
            }
        }
        if (c.flood == Flood::ReplayedFrom20) {
            EXPECT_EQ(answers, 2u) << "the first address, and its repeat";
        }

        const auto member = *crypto::Identity::generate();
        auto client = *crypto::ClientHandshake::start(member, f.psk, 1, 77);
        // Comes one second after the second round of the flood, with no call to expire in between,
        // so the member has to get in while the flood's entries may still be pending.
        const auto m2 = f.deliver(client.packet(), "127.0.0.99:5000", 6'000'000);
        ASSERT_EQ(m2.size(), 1u) << static_cast<int>(c.flood);
        auto [session, m3] = *std::move(client).on_hs2(m2[0].bytes, {1, "Ann"}, std::nullopt);
        f.events.all.clear();
        ASSERT_EQ(f.deliver(m3, "127.0.0.99:5000", 6'001'000).size(), 1u);
        ASSERT_EQ(f.events.all.size(), 1u);
        EXPECT_EQ(std::get<host_event::Joined>(f.events.all[0]).name.view(), "Ann");
    }
}

// The limits of the pending table, each with the fewest hellos that show it:
// hellos numbered 0.., sent 1 ms apart, then which of them can still finish.
TEST(HostEndpoint, PendingTableLimits) {
    struct Send {
        int hello;
        std::string from;
    };
    struct Case {
        const char* what;
        std::vector<Send> sends;
        std::size_t pending;          // afterwards
        std::vector<int> finish;      // hellos whose member then joins
        std::vector<int> given_back;  // hellos whose message 3 finds no slot
        const char* admitted_before;  // an address a member joined from earlier
    };
    const auto strangers = [](int first, int count) {
        std::vector<Send> sends;
        for (int i = 0; i < count; ++i) sends.push_back({first + i, fmt::format("10.0.1.{}:4000", i + 1)});
        return sends;
    };
    const auto then = [](std::vector<Send> a, const std::vector<Send>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // With S = kMaxPending - kKeptForReturning, the strangers' row sends hellos 0 to S. The last
    // one displaces hello 0, so hello 1 is the oldest survivor and S the newest. In the last two
    // rows hello 100 is sent first and would be the first to go. It survives only where its
    // address was admitted earlier, even from another port, and then counts on top of S.
    const std::vector<Case> cases = {
        {"one address holds two, whatever its ports; a third takes its oldest's slot",
         {{0, "10.0.0.1:4000"}, {1, "10.0.0.1:4001"}, {2, "10.0.0.1:4002"}},
         2,
         {1, 2},
         {0},
         nullptr},
        {"a copy from another port of the same address is a replay",
         {{0, "10.0.0.1:4000"}, {0, "10.0.0.1:4001"}},
         1,
         {0},
         {},
         nullptr},
        {"a copy from another address is a replay",
         {{0, "10.0.0.1:4000"}, {0, "10.0.0.2:4000"}},
         1,
         {0},
         {},
         nullptr},
        {"strangers hold at most their share; the next takes the oldest's slot",
         strangers(0, kMaxPending - kKeptForReturning + 1),
         kMaxPending - kKeptForReturning,
         {1, kMaxPending - kKeptForReturning},
         {0},
         nullptr},
        {"a member's address keeps its slot through a flood of strangers",
         then({{100, "10.0.9.1:5000"}}, strangers(0, 40)),
         kMaxPending - kKeptForReturning + 1,
         {100, 39},
         {0},
         "10.0.9.1:6000"},
        {"an address never admitted has no slot kept for it",
         then({{100, "10.0.9.1:5000"}}, strangers(0, 40)),
         kMaxPending - kKeptForReturning,
         {39},
         {100},
         "10.0.9.2:6000"},
    };
    const auto other = *crypto::Identity::generate();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        std::uint64_t now = 1'000;
        // Completes a whole join first, so the address counts as admitted. That handshake is
        // finished by the time the sends begin and is not part of the expected pending count.
        if (c.admitted_before) {
            auto earlier = *crypto::ClientHandshake::start(other, f.psk, 1, 9);
            const auto m2 = f.deliver(earlier.packet(), c.admitted_before, now);
            auto [session, m3] = *std::move(earlier).on_hs2(m2.at(0).bytes, {1, "Bo"}, std::nullopt);
            f.deliver(m3, c.admitted_before, now);
            ASSERT_EQ(f.host.occupied(), 1u);
        }
        std::map<int, crypto::ClientHandshake> clients;
        std::map<int, std::pair<std::string, std::vector<std::uint8_t>>> answers;  // first message 2
        for (const Send& s : c.sends) {
            now += 1'000;
            // A number seen before reuses its handshake and so sends the same packet again, which
            // is how the table expresses a replay; a new number starts a fresh handshake.
            if (!clients.contains(s.hello))
                clients.emplace(s.hello, *crypto::ClientHandshake::start(other, f.psk, 1, 100 + s.hello));
            const auto sent = f.deliver(clients.at(s.hello).packet(), s.from.c_str(), now);
            // Keeps the first answer with the address it went to, because message 3 must later
            // come from there. Hellos that lose their slot also need their answer, to show that
            // message 3 then fails.
            if (!sent.empty() && !answers.contains(s.hello)) answers[s.hello] = {s.from, sent[0].bytes};
        }
        // Has to come before any call to finishes, which sends message 3 and so changes the table.
        EXPECT_EQ(f.host.pending_handshakes(), c.pending);
        // Completes the handshake of one hello and tells whether that alone produced a single
        // Joined event. It moves the client out of the map, so a hello can be tried only once.
        const auto finishes = [&](int hello) {
            const auto& [from, m2] = answers.at(hello);
            auto [session, m3] = *std::move(clients.at(hello)).on_hs2(m2, {1, "Ann"}, std::nullopt);
            f.events.all.clear();
            f.deliver(m3, from.c_str(), now + 1'000);
            return f.events.all.size() == 1 && std::holds_alternative<host_event::Joined>(f.events.all[0]);
        };
        for (const int hello : c.finish) EXPECT_TRUE(finishes(hello)) << "hello " << hello;
        for (const int hello : c.given_back) EXPECT_FALSE(finishes(hello)) << "hello " << hello;
    }
}

TEST(HostEndpoint, AnswersAReplayedHelloAgainOnlyOnceItsSlotTimeHasRunOut) {
    Fixture f;
    const auto hello = crypto::ClientHandshake::start(*crypto::Identity::generate(), f.psk, 1, 5)->packet();
    EXPECT_EQ(f.deliver(hello, "10.0.0.1:4000", 0).size(), 1u);
    // One microsecond before the lifetime ends the copy still counts as a replay; at exactly
    // kPendingLifetimeUs, after expire, the same bytes are answered.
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
    // This hello is the oldest entry, and kMaxPending newcomers exceed what strangers may hold, so
    // its slot is taken before the loop ends.
    for (std::uint32_t i = 0; i < kMaxPending; ++i) {
        const auto from = fmt::format("10.0.1.{}:4000", i + 1);
        f.deliver(crypto::ClientHandshake::start(other, f.psk, 1, i + 100)->packet(), from.c_str(), 1000 + i);
    }
    const auto m2 = f.deliver(client.packet(), "127.0.0.99:5000", 2'000'000);
    ASSERT_EQ(m2.size(), 1u);
    // Uses the answer to the retry, not the first one, whose slot is gone.
    auto [session, m3] = *std::move(client).on_hs2(m2[0].bytes, {1, "Ann"}, std::nullopt);
    f.events.all.clear();
    ASSERT_EQ(f.deliver(m3, "127.0.0.99:5000", 2'001'000).size(), 1u);
    EXPECT_TRUE(std::holds_alternative<host_event::Joined>(f.events.all.at(0)));
}

TEST(HostEndpoint, ForgetsFailingAddressesOnceTheirWindowAndBlockRanOut) {
    Fixture f;
    for (int i = 0; i < 100; ++i)
        f.host.record_failure(*SocketAddress::parse(fmt::format("10.0.{}.{}:1", i / 200, i % 200)), 0);
    // Five failures from one address are enough to block it, which makes 101 addresses on record.
    for (int i = 0; i < 5; ++i) f.host.record_failure(*SocketAddress::parse("10.9.9.9:1"), 1);
    EXPECT_EQ(f.host.failing_addresses(), 101u);
    f.host.expire(kFailureWindowUs + 1, f.events);
    EXPECT_EQ(f.host.failing_addresses(), 1u) << "the blocked one stays while its block runs";
    // Sent from port 7 although the failures came from port 1, since the block applies to the
    // address.
    EXPECT_TRUE(f.deliver(std::vector<std::uint8_t>(48, 0xA0), "10.9.9.9:7", kFailureWindowUs).empty());
    // The failures were recorded at time 1, so this is one microsecond past a block counted from
    // there.
    f.host.expire(kBlockUs + 2, f.events);
    EXPECT_EQ(f.host.failing_addresses(), 0u);
}

TEST(HostEndpoint, DropsHostileDatagramsWithoutAnAnswer) {
    Fixture f;
    // The fixed seed makes each run send the same datagrams, so a failure can be reproduced.
    std::mt19937 rng(7);
    const std::uint8_t firsts[] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xD0, 0x00, 0xFF};
    std::size_t answered = 0;
    for (int i = 0; i < 20000; ++i) {
        std::vector<std::uint8_t> p(rng() % 1300);
        for (auto& b : p) b = static_cast<std::uint8_t>(rng());
        // Purely random bytes would seldom start with a given type, so the first byte is drawn
        // from a short list to reach the parsers behind it. Lengths run from 0 to 1299, hence the
        // check for an empty datagram.
        if (!p.empty()) p[0] = firsts[rng() % std::size(firsts)];
        for (const auto& sent : f.deliver(p, "127.0.0.3:4000", static_cast<std::uint64_t>(i) * 1000)) {
            // A probe, or a message 1 that happens to be well formed (it is only a key).
            ++answered;
            // A probe reply is accepted only for a request of at least kProbeRequestSize bytes, so
            // a short datagram must not draw one.
            const bool probe = sent.bytes.at(0) == kProbeReply && p.size() >= kProbeRequestSize;
            EXPECT_TRUE(probe || sent.bytes.at(0) == crypto::kHandshake2);
        }
    }
    // Without any answer the checks inside the loop would never have run.
    EXPECT_GT(answered, 0u);
    EXPECT_EQ(f.host.occupied(), 0u);
}

}  // namespace
}  // namespace room::endpoint
