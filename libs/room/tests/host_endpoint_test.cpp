// The host endpoint's handshake bookkeeping, driven through an in-memory
// link: repeated messages, the pending limit, and hostile datagrams.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "room/endpoint.hpp"

namespace room::endpoint {
namespace {

struct Datagram {
    std::vector<std::uint8_t> bytes;
    SocketAddress peer;
};

class MemoryLink final : public link::Link {
public:
    std::optional<link::Received> recv(std::span<std::uint8_t> buffer) override {
        if (inbox.empty()) return std::nullopt;
        Datagram d = std::move(inbox.front());
        inbox.pop_front();
        const std::size_t n = std::min(d.bytes.size(), buffer.size());
        std::copy_n(d.bytes.begin(), n, buffer.begin());
        return link::Received{n, d.peer};
    }
    void send_to(std::span<const std::uint8_t> datagram, const SocketAddress& to) override {
        sent.push_back({{datagram.begin(), datagram.end()}, to});
    }
    SocketAddress local_address() const override { return *SocketAddress::parse("127.0.0.1:47600"); }
    link::LinkStats stats() const override { return {}; }

    std::deque<Datagram> inbox;
    std::vector<Datagram> sent;
};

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

TEST(HostEndpoint, IgnoresTheSeventeenthPendingHandshakeUntilOneExpires) {
    Fixture f;
    const auto member = *crypto::Identity::generate();
    for (std::uint32_t id = 0; id < kMaxPending; ++id)
        ASSERT_EQ(f.deliver(crypto::ClientHandshake::start(member, f.psk, 1, id)->packet(), "127.0.0.2:5000")
                      .size(),
                  1u);
    const auto seventeenth = crypto::ClientHandshake::start(member, f.psk, 1, 100)->packet();
    EXPECT_TRUE(f.deliver(seventeenth, "127.0.0.2:5000").empty());
    f.host.expire(kPendingLifetimeUs, f.events);
    EXPECT_EQ(f.deliver(seventeenth, "127.0.0.2:5000", kPendingLifetimeUs).size(), 1u);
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
