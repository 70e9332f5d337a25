/*
 * Checks how the room status is built from facts, network snapshots, events and telemetry, for a
 * host and for a member. The time is passed in, so the tests step through seconds and minutes
 * without sleeping. What must last between calls, such as names, dropped members, the age of
 * warnings and counter baselines, lives in the ledger. The calls in a test therefore build on each
 * other, and their times must rise. Small helpers make the inputs, and some tables cover the text
 * rules and link states.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio_engine/room/control.hpp"
#include "audio_engine/room/status_build.hpp"

namespace {

using namespace std::chrono_literals;
using namespace audio_engine::room;
using namespace audio_engine::room::status_build;
namespace ev = room::endpoint::host_event;
using room::service::HostNetEvent;
using room::service::HostNetSnapshot;
using room::service::MemberNetSnapshot;

// A fixed start, so that ages and limits can be checked to the exact second.
const Instant t0 = Instant{} + 1000s;

// The result is dereferenced unchecked, so the text must be a valid address with a port.
SocketAddress addr(const char* text) { return *SocketAddress::parse(text); }

HostFacts host_facts() {
    HostFacts f;
    f.address = "192.168.1.5:47600";
    f.code = "ABCD-EFGH";
    f.display_name = "Desk";
    f.room_name = "Lab";
    return f;
}

// A host that is on the network with nobody else in the room.
HostNetSnapshot published() {
    HostNetSnapshot s;
    s.published = true;
    return s;
}

// The address is the same as in joined(), so that the snapshot and the event describe one peer.
HostNetSnapshot with_peer(std::uint8_t node, std::string name) {
    HostNetSnapshot s;
    s.published = true;
    s.peers.push_back({node, std::move(name), addr("192.168.1.20:5000"), 0});
    return s;
}

// Marks a single node as connected. Node 0 is the host itself, so connected(0) stands for a room
// without members.
HostTelemetryRecord connected(std::uint8_t node) {
    HostTelemetryRecord t;
    t.core.mode = 1;
    t.core.nodes[node].connected = true;
    return t;
}

HostNetEvent joined(std::uint8_t node, const char* name) {
    return ev::Joined{node, addr("192.168.1.20:5000"), room::endpoint::ShortName::from(name)};
}

struct NameCase {
    const char* text;
    unsigned number;
    const char* want;
};
class CleanName : public testing::TestWithParam<NameCase> {};
// Control characters go, even those encoded in two bytes, while accented letters stay. If nothing
// is left after trimming, the number gives the name: "Laptop 3".
TEST_P(CleanName, KeepsPrintableTextTrimmed) {
    EXPECT_EQ(clean_name(GetParam().text, GetParam().number), GetParam().want);
}
INSTANTIATE_TEST_SUITE_P(Names, CleanName,
                         testing::Values(NameCase{"  Ann  ", 1, "Ann"},
                                         NameCase{"\x01\t \x7f", 3, "Laptop 3"},
                                         NameCase{"B\xc2\x85o\xc3\xa9", 2, "Bo\xc3\xa9"},
                                         NameCase{"", 5, "Laptop 5"}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

struct HostNameCase {
    const char* name;
    const char* want;
};
class MdnsHostName : public testing::TestWithParam<HostNameCase> {};
// A two-byte letter becomes one hyphen, not two, and a name without any letter or digit falls back
// to a fixed host name.
TEST_P(MdnsHostName, MapsToLowerCaseLettersDigitsAndHyphens) {
    EXPECT_EQ(control::mdns_host_name(GetParam().name), GetParam().want);
}
INSTANTIATE_TEST_SUITE_P(Names, MdnsHostName,
                         testing::Values(HostNameCase{"B\xc3\xbcro PC", "b-ro-pc.local."},
                                         HostNameCase{"Lab 3", "lab-3.local."},
                                         HostNameCase{"--", "vlmx-room.local."}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(RoomFacts, FingerprintTextIsFourGroupsOfHex) {
    // Two bytes make one group. 0x0a must keep its leading zero, or the groups would lose their
    // fixed width.
    EXPECT_EQ(control::fingerprint_text({0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x60, 0x71}),
              "0a1b-2c3d-4e5f-6071");
}

// Before the network and the audio report anything, the host still lists itself as connected, with
// the level at -120 dB.
TEST(HostStatus, TheFirstStatusIsTheOwnRowStarting) {
    Ledger ledger;
    const auto st = host_status(ledger, t0, host_facts(), HostNetSnapshot{}, {}, std::nullopt);
    EXPECT_EQ(st.state, RoomLinkState::Starting);
    ASSERT_EQ(st.members.size(), 1u);
    EXPECT_TRUE(st.members[0].is_self && st.members[0].is_host && st.members[0].connected);
    EXPECT_EQ(st.members[0].level_db, -120.0f);
    EXPECT_FALSE(st.playback);
    EXPECT_EQ(st.role, 1);
    EXPECT_EQ(st.code, "ABCD-EFGH");
}

// Follows one member through dropping out, the end of the warning and the end of the row. The
// snapshot no longer has the peer, so its name and row come from the ledger.
TEST(HostStatus, AMemberThatTimesOutStaysAsADisconnectedRowUntilItJoinsAgain) {
    Ledger ledger;
    auto snapshot = with_peer(2, "Ann");
    auto st = host_status(ledger, t0, host_facts(), snapshot, {joined(2, "Ann")}, connected(2));
    EXPECT_EQ(st.state, RoomLinkState::Active);
    ASSERT_EQ(st.members.size(), 2u);
    EXPECT_EQ(st.members[1].name, "Ann");
    EXPECT_TRUE(st.members[1].connected);

    const HostNetSnapshot empty = published();
    st = host_status(ledger, t0 + 1s, host_facts(), empty, {ev::Left{2, ev::LeftReason::TimedOut}},
                     connected(0));
    ASSERT_EQ(st.members.size(), 2u);
    EXPECT_EQ(st.members[1].name, "Ann");
    EXPECT_EQ(st.members[1].id, 2u);
    EXPECT_FALSE(st.members[1].connected);
    EXPECT_EQ(st.warnings, std::vector<std::string>{"Ann dropped out of the room."});

    // The event came at 1 s, so it is exactly 120 s old here: the limit itself already counts as
    // expired.
    st = host_status(ledger, t0 + 121s, host_facts(), empty, {}, connected(0));
    EXPECT_TRUE(st.warnings.empty()) << "event warnings last 120 s";
    EXPECT_EQ(st.members.size(), 2u) << "the row stays for 300 s";
    // Likewise 301 - 1 = 300 s, the first moment at which the row is gone.
    st = host_status(ledger, t0 + 301s, host_facts(), empty, {}, connected(0));
    EXPECT_EQ(st.members.size(), 1u);

    // Dropping out and joining again under the same name clears both at once.
    host_status(ledger, t0 + 400s, host_facts(), empty, {ev::Left{3, ev::LeftReason::TimedOut}},
                connected(0));
    // Node 3 never gave a name and was recorded as "Laptop 3". The match goes by name, since the
    // member returns as node 4.
    st = host_status(ledger, t0 + 401s, host_facts(), empty, {joined(4, "Laptop 3")}, connected(0));
    EXPECT_EQ(st.members.size(), 1u);
    EXPECT_TRUE(st.warnings.empty());
}

// Unlike a timeout, a deliberate leave drops the row at once and frees the name slot, so a later
// user of node 1 does not inherit "Bo".
TEST(HostStatus, AMemberThatLeavesGoesWithoutWarning) {
    Ledger ledger;
    host_status(ledger, t0, host_facts(), with_peer(1, "Bo"), {joined(1, "Bo")}, connected(1));
    const HostNetSnapshot empty = published();
    const auto st =
        host_status(ledger, t0 + 1s, host_facts(), empty, {ev::Left{1, ev::LeftReason::Leave}}, connected(0));
    EXPECT_EQ(st.members.size(), 1u);
    EXPECT_TRUE(st.warnings.empty());
    EXPECT_FALSE(ledger.names[1]);
}

// The second wrong code at 10 s renews the first warning instead of adding another, which moves it
// above the full-room warning from 5 s. The port is left out of the text, so attempts from other
// ports read the same.
TEST(HostStatus, RepeatedWrongCodesShowOneWarningNewestFirst) {
    Ledger ledger;
    const auto from = addr("192.168.1.30:6000");
    host_status(ledger, t0, host_facts(), {}, {ev::JoinFailed{from}}, std::nullopt);
    host_status(ledger, t0 + 5s, host_facts(), {}, {ev::RoomFull{from}}, std::nullopt);
    const auto st = host_status(ledger, t0 + 10s, host_facts(), {}, {ev::JoinFailed{from}}, std::nullopt);
    EXPECT_EQ(st.warnings, (std::vector<std::string>{
                               "Somebody tried to join with a wrong code (from 192.168.1.30).",
                               "A laptop at 192.168.1.30 tried to join but the room is full.",
                           }));
}

TEST(HostStatus, LossIsMeasuredOncePerSecondAndWarnsAtFivePercent) {
    Ledger ledger;
    auto snapshot = with_peer(1, "Ann");
    auto t = connected(1);
    t.core.nodes[1].stats.received = 100;
    auto st = host_status(ledger, t0, host_facts(), snapshot, {}, t);
    // The first call has nothing to compare with; it only stores the baseline of 100 received.
    EXPECT_EQ(st.members[1].loss_percent, 0.0f);
    t.core.nodes[1].stats.received = 190;
    t.core.nodes[1].stats.lost = 6;
    t.core.nodes[1].stats.underruns = 4;
    st = host_status(ledger, t0 + 500ms, host_facts(), snapshot, {}, t);
    // This early call must not move the baseline, or the next one would see no change and report
    // no loss.
    EXPECT_EQ(st.members[1].loss_percent, 0.0f) << "less than a second";
    st = host_status(ledger, t0 + 1s, host_facts(), snapshot, {}, t);
    // Received grew by 90, lost and underruns together by 10, so the loss is 10 / (90 + 10) = 10
    // percent.
    EXPECT_FLOAT_EQ(st.members[1].loss_percent, 10.0f);
    EXPECT_FLOAT_EQ(st.net.loss_percent, 10.0f);
    EXPECT_EQ(st.warnings, std::vector<std::string>{"Ann: the connection loses 10 percent of the audio."});
    t.core.nodes[1].stats.received = 50;  // went backwards: no change counted
    t.core.nodes[1].stats.lost = 11;
    st = host_status(ledger, t0 + 2s, host_facts(), snapshot, {}, t);
    // Received fell from 190 to 50 and counts as 0, while lost grew by 5: 5 / (0 + 5) = 100
    // percent. Without the guard the difference would be negative or wrap around.
    EXPECT_FLOAT_EQ(st.members[1].loss_percent, 100.0f);
}

// The call at 999 ms must leave the baseline alone. At 2 s the change is then 3000 - 1000 = 2000
// bytes, or 16000 bits in two seconds, which is 8 kbps.
TEST(HostStatus, RatesChangeOnlyAfterASecond) {
    Ledger ledger;
    HostNetSnapshot s = published();
    s.stats.bytes_sent = 1000;
    EXPECT_EQ(host_status(ledger, t0, host_facts(), s, {}, std::nullopt).net.tx_kbps, 0.0f);
    s.stats.bytes_sent = 3000;
    EXPECT_EQ(host_status(ledger, t0 + 999ms, host_facts(), s, {}, std::nullopt).net.tx_kbps, 0.0f);
    EXPECT_FLOAT_EQ(host_status(ledger, t0 + 2s, host_facts(), s, {}, std::nullopt).net.tx_kbps, 8.0f);
}

// Telemetry mode 2 appears as status mode 1, and playback is filled in even though nothing is
// routed yet.
TEST(HostStatus, SpeakerTilesWithoutRouteSaysSoAndShowsPlayback) {
    Ledger ledger;
    auto facts = host_facts();
    auto t = connected(0);
    t.core.mode = 2;
    auto st = host_status(ledger, t0, facts, {}, {}, t);
    EXPECT_EQ(st.mode, 1);
    ASSERT_TRUE(st.playback);
    EXPECT_FALSE(st.playback->routing);
    EXPECT_EQ(st.warnings,
              std::vector<std::string>{"The meeting audio is not being played to the speaker yet."});
    // A concrete route error takes the place of the general hint, so the user sees one reason and
    // not two.
    facts.route_error = "The room playback queue is full.";
    st = host_status(ledger, t0 + 1s, facts, {}, {}, t);
    EXPECT_EQ(st.warnings, std::vector<std::string>{"The room playback queue is full."});
    EXPECT_FALSE(st.members[0].mix_gain_db);
}

// A null warning means that the state must come without any.
struct LinkCase {
    room::service::MemberLink link;
    RoomLinkState state;
    const char* warning;
};
class MemberLinkStates : public testing::TestWithParam<LinkCase> {};
TEST_P(MemberLinkStates, MapToStateAndWarning) {
    Ledger ledger;
    MemberNetSnapshot s;
    s.published = true;
    s.link = GetParam().link;
    const auto st =
        member_status(ledger, t0, MemberFacts{"192.168.1.5:47600", "Ann", "Lab", 1, false}, s, std::nullopt);
    EXPECT_EQ(st.state, GetParam().state);
    if (GetParam().warning) {
        EXPECT_EQ(st.warnings, std::vector<std::string>{GetParam().warning});
    } else {
        EXPECT_TRUE(st.warnings.empty());
    }
    ASSERT_EQ(st.members.size(), 1u);
    // Without a welcome from the host the member has no node number yet, and 255 stands in for it.
    // Only its own row is listed.
    EXPECT_EQ(st.members[0].id, 255u);
    EXPECT_EQ(st.role, 2);
}
namespace ml = room::service::member_link;
// Failed carries its own text, which is passed on unchanged as the warning; the other texts are
// fixed for each link state.
INSTANTIATE_TEST_SUITE_P(
    Links, MemberLinkStates,
    testing::Values(
        LinkCase{ml::Connecting{}, RoomLinkState::Connecting, nullptr},
        LinkCase{ml::Active{}, RoomLinkState::Active, nullptr},
        LinkCase{ml::HostSilent{}, RoomLinkState::HostGone,
                 "The room host is gone. This laptop keeps trying to reach it."},
        LinkCase{ml::Reconnecting{}, RoomLinkState::Reconnecting, nullptr},
        LinkCase{ml::WrongCode{}, RoomLinkState::WrongCode, "Wrong code, or this is not the room you meant."},
        LinkCase{ml::Removed{}, RoomLinkState::Failed, "The host removed this laptop from the room."},
        LinkCase{ml::Left{}, RoomLinkState::Closed, nullptr},
        LinkCase{ml::Failed{"the host went away"}, RoomLinkState::Failed, "the host went away"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(MemberStatus, AnActiveMemberListsItselfAndTheHost) {
    Ledger ledger;
    MemberNetSnapshot s;
    s.published = true;
    s.link = ml::Active{};
    room::runtime::WelcomeInfo welcome;
    // Node 3 matches bit 3 of the mask 0b1001 set below, and bit 0 belongs to the host, so both
    // rows show the floor.
    welcome.node_id = 3;
    welcome.room_name = room::endpoint::ShortName::from("Lab");
    s.welcome = welcome;
    MemberTelemetryRecord t;
    t.node_mask = 0b1001;  // the host and this member hold the floor
    t.raw_mic_busy = true;
    t.stats.round_trip_ms = 4.0f;
    const auto st = member_status(ledger, t0, MemberFacts{"192.168.1.5:47600", "Ann", "Old", 1, false}, s, t);
    EXPECT_EQ(st.state, RoomLinkState::Active);
    ASSERT_EQ(st.members.size(), 2u);
    EXPECT_EQ(st.members[0].id, 3u);
    EXPECT_TRUE(st.members[0].floor && st.members[0].connected && st.members[0].is_self);
    // The host's row takes the room name from the welcome, which replaces the older "Old" from the
    // facts.
    EXPECT_EQ(st.members[1].name, "Lab");
    EXPECT_TRUE(st.members[1].is_host && st.members[1].floor);
    EXPECT_EQ(st.node_id, 3u);
    EXPECT_EQ(st.net.rtt_ms, 4.0f);
    EXPECT_EQ(st.warnings.size(), 1u);
    EXPECT_TRUE(st.floor_held && st.raw_mic_busy);

    // Only the last fact differs. It overrides a link that is still active and silences the
    // warnings, so that leaving does not look like a fault.
    const auto closed =
        member_status(ledger, t0 + 1s, MemberFacts{"192.168.1.5:47600", "Ann", "Old", 1, true}, s, t);
    EXPECT_EQ(closed.state, RoomLinkState::Closed);
    EXPECT_TRUE(closed.warnings.empty());
}

// Warnings are sorted by when they were first seen, newest first. The time is entered before the
// call, as done here by hand.
TEST(Ledger, AWarningThatStaysKeepsItsPlaceAndOneThatReturnsIsNew) {
    Ledger ledger;
    ledger.first_seen.emplace("a", t0);
    EXPECT_EQ(ledger.warnings(t0, {"a"}), std::vector<std::string>{"a"});
    ledger.first_seen.emplace("b", t0 + 1s);
    EXPECT_EQ(ledger.warnings(t0 + 1s, {"a", "b"}), (std::vector<std::string>{"b", "a"}));
    // "a" is not in the list any more, so its time is erased. If it came back it would count as
    // new and move to the top.
    EXPECT_EQ(ledger.warnings(t0 + 2s, {"b"}), std::vector<std::string>{"b"});
    EXPECT_FALSE(ledger.first_seen.contains("a"));
}

}  // namespace
