// The room browser's cache on a made-up clock: the one-shot queries that
// resolve a service, expiry by TTL with the refreshes before it, and the
// bounds that keep a flood of made-up services from hiding a real room.
#include "room/browse_cache.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

namespace room::discovery {
namespace {

using namespace std::chrono_literals;
using Clock = BrowseCache::Clock;

// The service type split into labels, shared by the records built below and by the cache under
// test.
const mdns::Name kService = mdns::name_of(kServiceType);

// Puts the label in front of the service's own labels. It goes in whole, so a dot inside it would
// not split it into two labels.
mdns::Name instance_name(const std::string& label) {
    mdns::Name name{label};
    name.insert(name.end(), kService.begin(), kService.end());
    return name;
}

// The parse result is dereferenced without a check, so the text has to be a valid address.
IpAddress ip(const char* text) { return *IpAddress::parse(text); }

// The records a host answers with: PTR, SRV, TXT and its address.
std::vector<mdns::Record> room_records(const std::string& label, std::uint32_t ttl,
                                       const char* address = "192.168.1.20") {
    // The records are linked by name: the PTR leads from the service to the instance, the SRV from
    // the instance to the host, and the A record from the host to its address. Tests pick them by
    // position, from 0 for the PTR to 3 for the A record, so the order matters.
    const auto name = instance_name(label);
    const auto host = mdns::name_of(label + "-pc.local.");
    mdns::A a;
    // Only four bytes are copied, so the address must be IPv4.
    std::copy_n(ip(address).bytes, 4, a.address.begin());
    return {
        {kService, false, ttl, mdns::Ptr{name}},
        {name, true, ttl, mdns::Srv{0, 0, 47600, host}},
        {name, true, ttl, mdns::txt_of({{"rid", "00c0ffee"}, {"mode", "1"}, {"v", "1"}, {"n", "0"}})},
        {host, true, ttl, a},
    };
}

void take(BrowseCache& cache, const std::vector<mdns::Record>& records, const IpAddress& sender,
          Clock::time_point now) {
    // These point into the caller's vector, often a temporary, so they are valid only during the
    // call.
    std::vector<const mdns::Record*> pointers;
    for (const auto& r : records) pointers.push_back(&r);
    cache.take(pointers, sender, now);
}

// Sorted, so that the expectations do not depend on the order in which the cache asks. The number
// after each name is the DNS type: 1 is A, 16 TXT, 28 AAAA and 33 SRV.
std::vector<std::string> asked(const std::vector<mdns::Question>& questions) {
    std::vector<std::string> out;
    for (const auto& q : questions) out.push_back(fmt::format("{} {}", mdns::text_of(q.name), q.type));
    std::sort(out.begin(), out.end());
    return out;
}

class Cache : public testing::Test {
protected:
    BrowseCache cache{kService, 7};
    const Clock::time_point t0 = Clock::time_point{} + 1h;
    const IpAddress host = ip("192.168.1.20");
};

TEST_F(Cache, OneShotQueriesResolveAServiceStepByStep) {
    auto records = room_records("Lab", 120);
    take(cache, {records[0]}, host, t0);  // the PTR alone
    const std::string lab = "Lab._vlmx-room._udp.local.";
    // The PTR gives only the instance name, so its TXT and SRV are asked for next.
    EXPECT_EQ(asked(cache.due(t0)), (std::vector<std::string>{lab + " 16", lab + " 33"}));
    EXPECT_TRUE(cache.due(t0 + 500ms).empty()) << "asked again only after a second";
    // due also notes what it hands out: the call at 500 ms got nothing, and now, a full second
    // after the first, both unanswered questions return.
    EXPECT_EQ(asked(cache.due(t0 + 1s)).size(), 2u);

    take(cache, {records[1], records[2]}, host, t0 + 1100ms);
    // The SRV has named the host, so the questions move on to its addresses. Without one there is
    // still no event.
    EXPECT_EQ(asked(cache.due(t0 + 2100ms)),
              (std::vector<std::string>{"Lab-pc.local. 1", "Lab-pc.local. 28"}));
    EXPECT_TRUE(cache.events().empty());

    take(cache, {records[3]}, host, t0 + 2200ms);
    EXPECT_TRUE(cache.due(t0 + 2200ms).empty());
    // The A record completes the service although no AAAA came. The event joins the port from the
    // SRV with the address from the A record.
    const auto events = cache.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].full_name, lab);
    EXPECT_FALSE(events[0].gone);
    EXPECT_EQ(events[0].port, 47600);
    ASSERT_EQ(events[0].addresses.size(), 1u);
    EXPECT_EQ(events[0].addresses[0].to_string(), "192.168.1.20");
}

TEST_F(Cache, ARecordIsAskedForAgainFrom80PercentAndForgottenAtItsTtl) {
    take(cache, room_records("Lab", 100), host, t0);
    (void)cache.due(t0);
    ASSERT_EQ(cache.events().size(), 1u);

    EXPECT_TRUE(cache.due(t0 + 79s).empty()) << "nothing before 80 %";
    // Each of the four records, once per point, within 2 % after it.
    for (const auto at : {83s, 88s, 93s, 98s}) {
        // With a TTL of 100 s the points are 80, 85, 90 and 95 s, and each may slip by up to 2 s.
        // 83 s is thus past the first point at its latest, 82 s, and before the second at 85 s.
        EXPECT_EQ(asked(cache.due(t0 + at)).size(), 4u) << at.count();
        EXPECT_TRUE(cache.due(t0 + at).empty()) << at.count();
    }
    // Refreshes that get no answer raise no event; the service goes when due is called at its full
    // TTL.
    EXPECT_TRUE(cache.events().empty());
    EXPECT_TRUE(cache.due(t0 + 100s).empty());
    const auto events = cache.events();
    ASSERT_EQ(events.size(), 1u) << "a host that vanished without a goodbye";
    EXPECT_TRUE(events[0].gone);
    EXPECT_EQ(cache.services(), 0u);
    EXPECT_EQ(cache.host_names(), 0u);
}

TEST_F(Cache, AnAnswerToARefreshKeepsTheRoomAndAGoodbyeEndsIt) {
    take(cache, room_records("Lab", 100), host, t0);
    (void)cache.due(t0);
    (void)cache.events();
    (void)cache.due(t0 + 85s);
    // The answer starts a new life of 100 s from 85 s. The check at 150 s is past the old end at
    // 100 s and finds the room still there.
    take(cache, room_records("Lab", 100), host, t0 + 85s);
    (void)cache.due(t0 + 150s);
    EXPECT_TRUE(cache.events().empty()) << "refreshed at 85 s, it lives until 185 s";
    EXPECT_EQ(cache.services(), 1u);

    // A TTL of 0 is the multicast DNS goodbye. The PTR alone is enough, and take acts on it at
    // once: the event is there without another call to due.
    take(cache, {room_records("Lab", 0)[0]}, host, t0 + 151s);
    const auto events = cache.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].gone);
    EXPECT_EQ(cache.services(), 0u);
}

TEST_F(Cache, AFloodOfMadeUpServicesNeitherFillsItFromOneSenderNorHidesARoomThatAnswers) {
    take(cache, room_records("Lab", 120), host, t0);
    (void)cache.due(t0);
    ASSERT_EQ(cache.events().size(), 1u);

    // One sender: at most its share.
    const IpAddress flooder = ip("192.168.1.66");
    // Each fake is a lone PTR and never resolves, yet it takes up a place. The room came from
    // another sender, so it counts on top of the flooder's share.
    for (int i = 0; i < 100; ++i) take(cache, {room_records(fmt::format("Fake{}", i), 120)[0]}, flooder, t0);
    EXPECT_EQ(cache.services(), 1u + BrowseCache::kMaxPerSender);

    // Many senders fill the cache; the room keeps answering and stays.
    for (int i = 0; i < 400; ++i) {
        const IpAddress sender = ip(fmt::format("10.0.{}.{}", i / 200, i % 200 + 1).c_str());
        const auto at = t0 + std::chrono::milliseconds(20 * i);
        take(cache, {room_records(fmt::format("Spoof{}", i), 120)[0]}, sender, at);
        // The room answers in rounds 0, 100, 200 and 300, which is at 0, 2, 4 and 6 s.
        if (i % 100 == 0) take(cache, room_records("Lab", 120), host, at);
    }
    EXPECT_EQ(cache.services(), BrowseCache::kMaxEntries);
    (void)cache.due(t0 + 8s);
    for (const auto& e : cache.events()) EXPECT_NE(e.full_name, "Lab._vlmx-room._udp.local.") << "gone";

    // A newcomer takes the place of a service that went quiet, never the room's.
    take(cache, room_records("Lab", 120), host, t0 + 20s);
    // The cache is full here. The made-up services last spoke at 7.98 s or before, while the room
    // has just answered, so one of them has to make way.
    take(cache, room_records("Studio", 120, "192.168.1.30"), ip("192.168.1.30"), t0 + 20s);
    (void)cache.due(t0 + 20s);
    std::vector<std::string> listed;
    for (const auto& e : cache.events())
        if (!e.gone) listed.push_back(e.full_name);
    // Lab is missing because its event was read at the start, and a renewed room is not announced
    // again.
    EXPECT_EQ(listed, std::vector<std::string>{"Studio._vlmx-room._udp.local."});
    EXPECT_EQ(cache.services(), BrowseCache::kMaxEntries);
}

}  // namespace
}  // namespace room::discovery
