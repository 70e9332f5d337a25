// A whole room on this machine's loopback: a host on 127.0.0.1:47600 and
// members on 127.0.0.2 to 127.0.0.9, over real sockets. Services either
// run on their own network threads or are stepped on a test clock.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <set>

#include "../support/room_net_fixture.hpp"
#include "room/probe.hpp"
#include "vlmx/thread_name.hpp"

namespace room {
namespace {

using namespace test;
using namespace std::chrono_literals;

// Lets the host and member services talk over real sockets and checks what each side reports.
// Threaded tests start the network threads and poll snapshots with `eventually`; stepped tests
// call `step` with a microsecond clock of their own, so that waits of many seconds pass at once.
// Nothing happens in a stepped service between its steps, so a packet from one side is handled at
// the other's next step, and the two have to be stepped in turn. Link states are read from
// snapshots, which are published at intervals and can lag behind the endpoint.
class LoopbackRoom : public testing::Test {
protected:
    void SetUp() override {
        // Not a reason to skip: the tests also work on the shared loopback, as long as nothing
        // else there holds their addresses and port.
        if (!enter_private_loopback())
            GTEST_LOG_(INFO) << "no private network namespace (not root?): using the shared loopback";
    }
};

TEST_F(LoopbackRoom, SevenMembersJoinAndTheEighthFindsTheRoomFull) {
    auto host_link = bound("127.0.0.1:47600");
    ASSERT_TRUE(host_link) << "127.0.0.1:47600 is taken";
    // Read before the link is moved into the endpoint on the next line.
    const auto host = host_link->local_address();
    auto [host_net, host_port] = runtime::host_ports(host_endpoint(std::move(host_link)));
    auto [host_thread, host_shared] =
        service::spawn_host_service_with(std::move(host_net), std::chrono::steady_clock::now());

    std::vector<runtime::NetThread> threads;
    std::vector<std::shared_ptr<service::MemberShared>> members;
    // 2 to 8 makes seven members, each with its own address and a port chosen by the system.
    for (int i = 2; i <= 8; ++i) {
        auto [net, port] = runtime::member_ports(
            member_endpoint(bound(fmt::format("127.0.0.{}:0", i)), host, "ABCD-EFGH", fmt::format("m{}", i)));
        auto [thread, shared] =
            service::spawn_member_service_with(std::move(net), host, std::chrono::steady_clock::now());
        threads.push_back(std::move(thread));
        members.push_back(shared);
    }
    ASSERT_TRUE(eventually([&] {
        return std::all_of(members.begin(), members.end(), [](const auto& m) {
            return is<service::member_link::Active>(m->snapshot().link);
        });
    }));
    // The threads join in no fixed order, so the test can't say who gets which id; a set shows
    // that the seven ids are distinct and run from 1 to 7.
    std::set<int> nodes;
    for (const auto& m : members) nodes.insert(m->snapshot().welcome->node_id);
    EXPECT_EQ(nodes, (std::set<int>{1, 2, 3, 4, 5, 6, 7}));
    // The host's snapshot is published on its own thread and may lag behind the members' view.
    ASSERT_TRUE(eventually([&] { return host_shared->snapshot().peers.size() == 7; }));

    // The eighth, on a clock of its own: its message 3 meets a full room.
    SteppedMember eighth(member_endpoint(bound("127.0.0.9:0"), host));
    // Each round moves the member's clock by 50 ms but waits about 1 ms of real time, so 400
    // rounds cover 20 s of member time while the host thread runs on the real clock.
    std::uint64_t now = 0;
    for (int i = 0; i < 400 && !is<service::member_link::WrongCode>(eighth.shared->snapshot().link); ++i) {
        eighth.service->step(now);
        std::this_thread::sleep_for(1ms);  // the host thread answers in its own time
        now += 50'000;
    }
    EXPECT_TRUE(is<service::member_link::WrongCode>(eighth.shared->snapshot().link));
    // The host gives no refusal. The member ends in WrongCode because its message 3 stays
    // unanswered until the attempt times out.
    EXPECT_GT(now, service::kAttemptTimeoutUs);
    EXPECT_EQ(eighth.shared->snapshot().stats.packets_received, 1u) << "only message 2 reaches the eighth";

    bool full = false;
    for (const auto& e : host_shared->take_events())
        if (const auto* f = std::get_if<endpoint::host_event::RoomFull>(&e))
            full = full || f->source.to_string().starts_with("127.0.0.9:");
    EXPECT_TRUE(full);
    EXPECT_EQ(host_shared->snapshot().peers.size(), 7u);

    // The members stop first, while the host's thread still runs and can receive their Leave.
    for (auto& t : threads) t.stop_and_join();
    ASSERT_TRUE(eventually([&] { return host_shared->snapshot().peers.empty(); }))
        << "every member said Leave";
    const link::LinkStats stats = host_thread.stop_and_join();
    // Message 1, message 3 and a Leave from each of seven members make 21; the eighth's packets
    // take the count above that.
    EXPECT_GT(stats.packets_received, 21u);
}

// Runs one handshake between a stepped member and a stepped host at `now`.
void attempt(SteppedHost& host, SteppedMember& member, std::uint64_t now) {
    // Three rounds, at now, now + 1 ms and now + 2 ms, with the member first: message 1 and its
    // answer, then message 3 and the host's verdict, then the member reads what came back.
    for (std::uint64_t t = now; t < now + 3'000; t += 1'000) {
        member.service->step(t);
        host.service->step(t);
    }
    member.service->step(now + service::kSnapshotIntervalUs);  // publishes the outcome
}

// Sends the first `size` bytes of a probe request, steps the host once and reads without a retry;
// nullopt means that no valid reply came. `size` must not exceed the full request. Each call binds
// a new socket, so port 0 in `from` gives a port of the system's choice.
std::optional<probe::Reply> probe_from(const std::string& from, SteppedHost& host,
                                       const secret::SocketAddress& to, std::uint64_t now,
                                       std::size_t size = probe::kRequestSize) {
    auto link = bound(from);
    const probe::Nonce nonce{1, 2, 3, 4};
    const auto request = probe::request(nonce);
    link->send_to(std::span(request).first(size), to);
    host.service->step(now);
    std::array<std::uint8_t, 128> buffer{};
    const auto got = link->recv(buffer);
    if (!got) return std::nullopt;
    // The reply is checked against the nonce that was sent.
    return probe::read_reply({buffer.data(), got->length}, nonce);
}

TEST_F(LoopbackRoom, FiveWrongCodesBlockOnlyThatAddressForAMinute) {
    SteppedHost host(host_endpoint(bound("127.0.0.1:47600")));
    const auto at = host.service->net().endpoint.link().local_address();
    std::uint64_t now = 1'000'000;
    // Five attempts one second apart, at 1 s to 5 s, leave `now` at 6 s. Each uses a new socket on
    // the same address, so the failures have to be counted by address and not by port.
    for (int i = 0; i < 5; ++i) {
        SteppedMember wrong(member_endpoint(bound("127.0.0.5:0"), at, "ZZZZ-ZZZZ"));
        attempt(host, wrong, now);
        now += 1'000'000;
    }
    EXPECT_EQ(host.service->net().endpoint.failed_handshakes(), 5u);
    EXPECT_FALSE(probe_from("127.0.0.5:0", host, at, now)) << "blocked: probes go unanswered, every port";
    EXPECT_TRUE(probe_from("127.0.0.6:0", host, at, now));

    SteppedMember sixth(member_endpoint(bound("127.0.0.5:0"), at, "ZZZZ-ZZZZ"));
    attempt(host, sixth, now);
    EXPECT_EQ(host.service->net().endpoint.failed_handshakes(), 5u)
        << "a blocked attempt is not even counted";
    // Even the right code gets no slot while its address is blocked.
    SteppedMember right_but_blocked(member_endpoint(bound("127.0.0.5:0"), at));
    attempt(host, right_but_blocked, now);
    EXPECT_EQ(host.service->net().endpoint.occupied(), 0u);

    SteppedMember neighbour(member_endpoint(bound("127.0.0.6:0"), at));
    attempt(host, neighbour, now);
    EXPECT_TRUE(is<service::member_link::Active>(neighbour.shared->snapshot().link));

    // The fifth failure came at about 5 s and `now` stood at 6 s, so adding the full block time
    // lands about a second past its end.
    now += endpoint::kBlockUs;  // the block ran out
    EXPECT_TRUE(probe_from("127.0.0.5:0", host, at, now));
}

TEST_F(LoopbackRoom, ProbesOfFortySevenBytesAreIgnoredAndFortyEightAnswered) {
    // 40 bytes of name: "Ü" makes the 32-byte cut fall inside a character.
    const std::string name = std::string(31, 'r') + "\xC3\x9C" + std::string(7, 's');
    SteppedHost host(host_endpoint(bound("127.0.0.1:47600"), "ABCD-EFGH", name));
    const auto at = host.service->net().endpoint.link().local_address();
    EXPECT_FALSE(probe_from("127.0.0.2:0", host, at, 1000, 47));
    const auto reply = probe_from("127.0.0.2:0", host, at, 2000, 48);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->version, 1);
    EXPECT_EQ(reply->room_id, kRoomId);
    EXPECT_EQ(reply->mode, 1);
    EXPECT_EQ(reply->members, 0);
    EXPECT_EQ(reply->sample_rate, 16000u);
    // 31 r's and the first byte of "Ü" would fill the 32 bytes; half a character may not be sent,
    // so the name ends after the r's.
    EXPECT_EQ(reply->room_name, std::string(31, 'r'));
}

// A member's first message, captured on its way and sent again from 20
// addresses every 5 s, keeps nobody out: members who start at 2 s, and at
// 12 s once the copy may be answered again, are in within 5 s.
TEST_F(LoopbackRoom, AHelloReplayedFromTwentyAddressesEveryFiveSecondsKeepsNoMemberOut) {
    SteppedHost host(host_endpoint(bound("127.0.0.1:47600")));
    const auto at = host.service->net().endpoint.link().local_address();
    // `member` stays empty until its start time, and `active_us` holds the first step at which the
    // member was seen Active.
    struct Joiner {
        std::string from;
        std::uint64_t start_us;
        std::optional<SteppedMember> member;
        std::optional<std::uint64_t> active_us;
    };
    std::vector<Joiner> joiners;
    for (const auto& [from, start] :
         {std::pair{"127.0.0.2", 0}, {"127.0.0.3", 2'000'000}, {"127.0.0.4", 12'000'000}})
        joiners.push_back({from, static_cast<std::uint64_t>(start), std::nullopt, std::nullopt});
    // Borrowed: the link belongs to the first member's endpoint, which lives in `joiners` to the
    // end of the test.
    FaultLink* first_member_link = nullptr;

    std::vector<std::unique_ptr<link::Link>> replayers;
    for (int i = 10; i < 30; ++i) replayers.push_back(bound(fmt::format("127.0.0.{}:0", i)));
    std::size_t answered_copies = 0;
    std::size_t most_pending = 0;
    std::array<std::uint8_t, endpoint::kDatagramSize> buffer{};

    for (std::uint64_t now = 0; now <= 21'000'000; now += 2'000) {
        for (Joiner& j : joiners) {
            if (!j.member && now >= j.start_us) {
                // Wrapped in a FaultLink because that keeps the first datagram sent, which is the
                // message replayed below.
                auto link = std::make_unique<FaultLink>(bound(j.from + ":0"));
                if (!first_member_link) first_member_link = link.get();
                j.member.emplace(member_endpoint(std::move(link), at, "ABCD-EFGH", j.from));
            }
            if (!j.member) continue;
            j.member->service->step(now);
            if (!j.active_us && is<service::member_link::Active>(j.member->shared->snapshot().link))
                j.active_us = now;
        }
        // True at 0.1, 5.1, 10.1, 15.1 and 20.1 s: five rounds from 20 senders make 100 copies.
        // The offset must be a multiple of the 2 ms step or the condition would never hold, and by
        // 0.1 s the first member has sent its message.
        if (now % 5'000'000 == 100'000) {
            const auto& captured = first_member_link->first_sent;
            ASSERT_EQ(captured.size(), 53u);
            ASSERT_EQ(captured[0], crypto::kHandshake1);
            for (auto& r : replayers) r->send_to(captured, at);
        }
        host.service->step(now);
        // Sampled after each host step, so that a short peak is not missed.
        most_pending = std::max(most_pending, host.service->net().endpoint.pending_handshakes());
        for (auto& r : replayers)
            while (r->recv(buffer)) ++answered_copies;
    }

    for (const Joiner& j : joiners) {
        ASSERT_TRUE(j.active_us) << j.from;
        // Measured from the member's own start, so a late joiner gets the same 5 s as the first.
        EXPECT_LE(*j.active_us - j.start_us, 5'000'000u) << j.from;
    }
    // Of 100 copies only one sender's, once the first one's slot time had
    // run out (10 s, 20 s), and that sender's repeats.
    EXPECT_LE(answered_copies, 4u);
    EXPECT_LE(most_pending, 2u) << "a joiner's and one copy's";
}

// Drives a joined pair on one test clock, 10 ms a step; the member's side
// sends a clock probe every 100 ms, as its core would.
struct Pair {
    SteppedHost host;
    // Not owned; the link itself is moved into `member`. Members are initialised in the order of
    // declaration, so this must stay above `member`: the constructor takes link.get() here before
    // the move. `host` comes first because `member` needs its address.
    FaultLink* member_link;
    SteppedMember member;
    RecordingHostCore host_core;
    RecordingMemberCore member_core;
    std::uint64_t now = 0;

    static std::unique_ptr<FaultLink> faulty(const std::string& at) {
        return std::make_unique<FaultLink>(bound(at));
    }

    explicit Pair(std::unique_ptr<FaultLink> link = faulty("127.0.0.2:0"))
        : host(host_endpoint(bound("127.0.0.1:47600"))),
          member_link(link.get()),
          member(member_endpoint(std::move(link), host.service->net().endpoint.link().local_address())) {}

    // `now` carries on from call to call, so the durations in a test add up. Starting from 0,
    // run_for(100'000) makes ten steps, at 0 to 90 ms, and sends one probe. Durations should be
    // multiples of 10 ms; otherwise `now` may miss the exact 100 ms marks and no probes go out.
    void run_for(std::uint64_t us) {
        for (const std::uint64_t end = now + us; now < end; now += 10'000) {
            if (now % 100'000 == 0) member.port->send(wire::ClockProbe{member_core.node_id, false, 1, now});
            member.service->step(now);
            host.service->step(now);
            // Drained after both sides have stepped; the cores record what arrived for the tests
            // to look at.
            member.port->drain_inner(member_core);
            host.port->drain(host_core, now);
        }
    }
    service::MemberLink link() const { return member.shared->snapshot().link; }
};

TEST_F(LoopbackRoom, SilentHostGivesHostSilentThenReconnectingThenActive) {
    Pair pair;
    pair.run_for(100'000);
    ASSERT_TRUE(is<service::member_link::Active>(pair.link()));
    // Kept to show later that reconnecting starts a new handshake and doesn't repeat the old one.
    const std::uint32_t first_id = pair.member.service->net().endpoint.handshake_id;

    pair.member_link->deaf = true;
    // Brackets the silence limit: 1.4 s after the link goes deaf the member is still Active, 0.2 s
    // later it is HostSilent. Another 3 s bring the first new attempt.
    pair.run_for(1'400'000);
    EXPECT_TRUE(is<service::member_link::Active>(pair.link()));
    pair.run_for(200'000);
    EXPECT_TRUE(is<service::member_link::HostSilent>(pair.link()));
    EXPECT_TRUE(pair.member.port->host_silent);
    pair.run_for(3'000'000);
    EXPECT_TRUE(is<service::member_link::Reconnecting>(pair.link()));
    EXPECT_NE(pair.member.service->net().endpoint.handshake_id, first_id);
    EXPECT_FALSE(pair.member.port->connected);

    pair.member_link->deaf = false;
    pair.run_for(300'000);
    // Checks the endpoint as well as the snapshot, since the snapshot is a published copy.
    EXPECT_TRUE(std::holds_alternative<endpoint::mstate::Joined>(pair.member.service->net().endpoint.state));
    EXPECT_TRUE(is<service::member_link::Active>(pair.link()));
    EXPECT_EQ(pair.member.shared->snapshot().reconnections, 1u);
    EXPECT_TRUE(pair.member.port->connected);
}

TEST_F(LoopbackRoom, AMemberMovesToItsNewAddressOnlyWithAnAuthenticPacket) {
    Pair pair;
    pair.run_for(100'000);
    ASSERT_TRUE(is<service::member_link::Active>(pair.link()));
    // at(0) throws if the host has no peer, so a lost member can't pass for one that stayed in
    // place.
    const auto peer_address = [&] {
        return pair.host.service->net().endpoint.peers().at(0).address.to_string();
    };
    ASSERT_TRUE(peer_address().starts_with("127.0.0.2:"));

    // A forged packet with the right session id from elsewhere moves nothing.
    const auto& session =
        std::get<endpoint::mstate::Joined>(pair.member.service->net().endpoint.state).session;
    std::array<std::uint8_t, 64> forged{crypto::kTransport};
    // Writes the session id into bytes 1 to 4, high byte first: 0x01020304 gives 01 02 03 04. The
    // rest stays zero, so the packet names the right session but can't authenticate.
    for (int i = 0; i < 4; ++i)
        forged[1 + i] = static_cast<std::uint8_t>(session.session_id() >> (24 - 8 * i));
    bound("127.0.0.3:0")->send_to(forged, pair.host.service->net().endpoint.link().local_address());
    pair.run_for(50'000);
    EXPECT_TRUE(peer_address().starts_with("127.0.0.2:"));

    // The session stays the same and just the socket changes. The member's next genuine packet, at
    // the latest the next 100 ms probe, shows the host the new address.
    pair.member_link->move_to(bound("127.0.0.4:0"));
    pair.run_for(200'000);
    EXPECT_TRUE(peer_address().starts_with("127.0.0.4:"));
    EXPECT_TRUE(is<service::member_link::Active>(pair.link())) << "the host answers at the new address";
}

TEST_F(LoopbackRoom, ClockProbesAreAnsweredAndStillReachTheHostCore) {
    Pair pair;
    pair.run_for(300'000);
    ASSERT_EQ(pair.host_core.joined, (std::vector<std::uint8_t>{1}));
    const auto reply =
        std::find_if(pair.member_core.messages.begin(), pair.member_core.messages.end(), [](auto& m) {
            return std::holds_alternative<wire::ClockProbe>(m) && std::get<wire::ClockProbe>(m).reply;
        });
    ASSERT_NE(reply, pair.member_core.messages.end());
    const auto& probe = std::get<wire::ClockProbe>(*reply);
    // The host answers within one step, and a step has a single time, so both stamps are equal.
    EXPECT_EQ(probe.host_receive_us, probe.host_send_us);
    // Answering a probe doesn't use it up: the core still gets it, together with the sender's node
    // id 1.
    EXPECT_TRUE(std::any_of(pair.host_core.messages.begin(), pair.host_core.messages.end(), [](auto& m) {
        return m.first == 1 && std::holds_alternative<wire::ClockProbe>(m.second);
    }));
}

TEST_F(LoopbackRoom, LeaveSendsOneLeaveAndTheHostLetsTheSlotGo) {
    Pair pair;
    pair.run_for(100'000);
    // Commands are queued and take effect in a later step, hence the run_for after it.
    pair.member.shared->send(service::member_cmd::Leave{});
    pair.run_for(20'000);
    EXPECT_TRUE(is<service::member_link::Left>(pair.link()));
    // Finishing a member that has already left must not make the host report a second departure;
    // the count below is exactly one.
    pair.member.service->finish();
    pair.run_for(20'000);
    EXPECT_EQ(pair.host_core.left, (std::vector<std::uint8_t>{1}));
    const auto events = pair.host.shared->take_events();
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](auto& e) {
                                const auto* l = std::get_if<endpoint::host_event::Left>(&e);
                                return l && l->reason == endpoint::host_event::LeftReason::Leave;
                            }),
              1);
}

TEST_F(LoopbackRoom, ASilentMemberLeavesWithReasonTimedOutAndRemoveMemberNineChangesNothing) {
    Pair pair;
    pair.run_for(100'000);
    // No member has id 9; the slot of member 1 must stay taken.
    pair.host.shared->send(service::host_cmd::RemoveMember{9});
    pair.run_for(20'000);
    EXPECT_EQ(pair.host.service->net().endpoint.occupied(), 1u);

    // Pausing makes the member fall silent while the host goes on stepping; within 1.6 s the host
    // frees the slot and tells its core.
    pair.member.shared->send(service::member_cmd::Pause{true});
    pair.run_for(1'600'000);
    EXPECT_EQ(pair.host.service->net().endpoint.occupied(), 0u);
    EXPECT_EQ(pair.host_core.left, (std::vector<std::uint8_t>{1}));
}

TEST_F(LoopbackRoom, RemoveMemberTellsTheMember) {
    Pair pair;
    pair.run_for(100'000);
    pair.host.shared->send(service::host_cmd::RemoveMember{1});
    pair.run_for(100'000);
    EXPECT_TRUE(is<service::member_link::Removed>(pair.link()));
    // The port carries the reason as text, so the member's core can learn it without reading the
    // snapshot.
    EXPECT_EQ(pair.member.port->failure.view(), "removed by the host");
}

TEST_F(LoopbackRoom, AFirstJoinWithoutAnswerFailsAfterEightSecondsWithTheNoAnswerText) {
    // Holding the socket open matters: datagrams to a closed port can be refused, while here they
    // vanish without an answer.
    auto silent = bound("127.0.0.1:47600");  // bound, never read
    SteppedMember member(member_endpoint(bound("127.0.0.2:0"), silent->local_address()));
    for (std::uint64_t now = 0; now <= 8'100'000; now += 10'000) member.service->step(now);
    const auto link = member.shared->snapshot().link;
    ASSERT_TRUE(is<service::member_link::Failed>(link));
    EXPECT_EQ(
        std::get<service::member_link::Failed>(link).text,
        "No answer from the host at 127.0.0.1:47600. Check the address, that both laptops are on the same "
        "network, and that the network allows laptops to talk to each other.");
    // Sends at 0, 0.3, 0.6 and so on up to 7.8 s make 27 before the 8 s limit.
    EXPECT_GE(member.shared->snapshot().stats.packets_sent, 27u) << "message 1 again every 300 ms";
}

TEST_F(LoopbackRoom, AMemberThatWasInTheRoomKeepsTryingEveryThreeSeconds) {
    Pair pair;
    pair.run_for(100'000);
    ASSERT_TRUE(is<service::member_link::Active>(pair.link()));
    // Steps the member and leaves the host standing still, so nothing is answered. It moves the
    // pair's own clock, so time runs on from the join.
    const auto member_alone = [&](std::uint64_t us) {
        for (const std::uint64_t end = pair.now + us; pair.now < end; pair.now += 10'000)
            pair.member.service->step(pair.now);
    };
    // The three calls end at about 4.7, 12.8 and 15.8 s. The member notices the silence near 1.6
    // s, tries again about 3 s later, gives that attempt up after some 8 s and starts the next one
    // 3 s after that.
    member_alone(4'600'000);
    EXPECT_TRUE(is<service::member_link::Reconnecting>(pair.link()));
    member_alone(8'100'000);
    EXPECT_TRUE(is<service::member_link::HostSilent>(pair.link())) << "a timed-out attempt is not the end";
    member_alone(3'000'000);
    EXPECT_TRUE(is<service::member_link::Reconnecting>(pair.link()));
    // Counts attempts begun, not successes: neither of the two was answered.
    EXPECT_EQ(pair.member.shared->snapshot().reconnections, 2u);
}

TEST_F(LoopbackRoom, TheNetworkThreadIsNamedAndCallsItsTelemetryHookEveryStep) {
    // The hook runs on the network thread while the test reads from its own, hence the atomic
    // counter and the mutex around the name.
    std::atomic<int> calls{0};
    std::mutex mutex;
    std::string name;
    auto [net, port] = runtime::host_ports(host_endpoint(bound("127.0.0.1:47600")));
    auto [thread, shared] = service::spawn_host_service_with(std::move(net), std::chrono::steady_clock::now(),
                                                             [&](std::uint64_t) {
                                                                 // The name is taken on the first call alone; later
                                                                 // calls just count.
                                                                 if (calls++ == 0) {
                                                                     std::lock_guard lock(mutex);
                                                                     name = vlmx::current_thread_name();
                                                                 }
                                                             });
    ASSERT_TRUE(eventually([&] { return calls.load() > 20; }));
    ASSERT_TRUE(eventually([&] { return shared->snapshot().published; }));
    EXPECT_EQ(shared->snapshot().local.to_string(), "127.0.0.1:47600");
    // Joining ends the hook's use of the captured locals, so the name is final when it is read
    // below.
    thread.stop_and_join();
    std::lock_guard lock(mutex);
    EXPECT_EQ(name, "vlmx-room-net");
}

TEST_F(LoopbackRoom, AMessageTwoForAnotherHandshakeDoesNotEndTheJoin) {
    auto host = bound("127.0.0.1:47600");  // plays the host by hand
    SteppedMember member(member_endpoint(bound("127.0.0.2:0"), host->local_address()));
    member.service->step(0);
    std::array<std::uint8_t, endpoint::kDatagramSize> buffer{};
    const auto hello = host->recv(buffer);
    ASSERT_TRUE(hello);
    // A made-up message 2: the type byte and the id are set below, and the filler after them can't
    // authenticate.
    std::vector<std::uint8_t> reply(60, 0x55);
    reply[0] = crypto::kHandshake2;
    std::copy_n(buffer.begin() + 1, 4, reply.begin() + 1);
    // Flipping the lowest bit gives an id that differs from the member's own. Such a reply is
    // ignored and the join goes on.
    reply[4] ^= 1;  // an earlier attempt's id
    host->send_to(reply, hello->source);
    // Stepping at a full snapshot interval makes the service publish, so the check of `link` reads
    // the state after the reply.
    member.service->step(service::kSnapshotIntervalUs);
    EXPECT_TRUE(std::holds_alternative<endpoint::mstate::Handshaking>(member.service->net().endpoint.state));
    EXPECT_TRUE(is<service::member_link::Connecting>(member.shared->snapshot().link));

    // A second flip restores the id (x ^ 1 ^ 1 = x). Now the reply belongs to this attempt but
    // fails to authenticate, and that does end the join.
    reply[4] ^= 1;  // this attempt's id, but not from the room's host
    host->send_to(reply, hello->source);
    member.service->step(2 * service::kSnapshotIntervalUs);
    EXPECT_TRUE(is<service::member_link::WrongCode>(member.shared->snapshot().link));
}

}  // namespace
}  // namespace room
