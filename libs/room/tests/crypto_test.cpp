/*
 * Takes a member and a host through the three-message handshake in one process and tests the two
 * sessions it yields. The member's start writes message 1, the host's accept answers with message
 * 2, on_hs2 gives the member its session and message 3, and finish gives the host its session and
 * the join request. The tests damage, replay or misdirect packets along this path and expect a
 * refusal. Helpers read and write transport packets by offset: a type byte, four bytes of session
 * id, eight of counter, then the sealed data.
 */
#include "room/crypto.hpp"

#include "vlmx/testing/alloc_counter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace room::crypto {

// Stays outside the unnamed namespace below, so that it is a type another file can name, as a
// friend declaration has to.
struct SessionTestAccess {
    static void set_send_counter(Session& s, std::uint64_t n) { s.send_counter_ = n; }
    // A correctly sealed packet with any counter, including the reserved one.
    static std::vector<std::uint8_t> seal_at(Session& s, std::uint64_t n, std::span<const std::uint8_t> pt) {
        std::vector<std::uint8_t> out(pt.size() + kTransportOverhead);
        out[0] = kTransport;
        // Most significant byte first: the id is shifted by 24, 16, 8 and 0 into bytes 1 to 4, and
        // the counter by 56 down to 0 into bytes 5 to 12.
        for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<std::uint8_t>(s.session_id_ >> (24 - 8 * i));
        for (int i = 0; i < 8; ++i) out[5 + i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
        // Uses the session's cipher directly, so the limit in Session::seal does not apply and
        // send_counter_ stays as it was.
        EXPECT_TRUE(s.send_.seal(n, {}, pt, out.data() + 13));
        return out;
    }
};

namespace {

using Bytes = std::vector<std::uint8_t>;

// Byte i is seed + i, so different seeds give different keys and the same seed gives both sides
// the same one.
secret::Psk psk_of(std::uint8_t seed) {
    secret::Psk k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i);
    return k;
}

struct Pair {
    Session member;
    Session host;
    wire::JoinRequest request;
};

// GoogleTest builds a new fixture for each test, so both identities are fresh every time, while
// the room and session ids stay fixed.
struct Rooms : ::testing::Test {
    Identity host_id = *Identity::generate();
    Identity member_id = *Identity::generate();
    static constexpr std::uint32_t kRoom = 0x01020304;
    static constexpr std::uint32_t kHsId = 0xCAFEF00D;

    // The whole handshake with matching codes and the host's true fingerprint. on_hs2 and finish
    // are called on moved objects: each handshake is used up by its one answer.
    Pair join(const std::string& name = "Ann") {
        auto client = ClientHandshake::start(member_id, psk_of(1), kRoom, kHsId);
        EXPECT_TRUE(client);
        auto host = HostHandshake::accept(host_id, psk_of(1), kRoom, client->packet());
        EXPECT_TRUE(host);
        auto m3 = std::move(*client).on_hs2(host->packet(), {1, name}, host_id.fingerprint());
        EXPECT_TRUE(m3);
        auto done = std::move(*host).finish(m3->second);
        EXPECT_TRUE(done);
        return {std::move(m3->first), std::move(done->first), std::move(done->second)};
    }
};

std::optional<std::size_t> open(Session& s, const Bytes& packet) {
    Bytes out(1264);
    return s.open(packet, out);
}

// Cut to the length that seal reports, so that no unused buffer bytes follow the packet when it is
// opened. A failed seal gives an empty packet.
Bytes seal(Session& s, std::string_view text) {
    Bytes out(1264);
    const auto n = s.seal(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), out);
    EXPECT_TRUE(n);
    out.resize(n ? *n : 0);
    return out;
}

std::uint64_t counter_of(const Bytes& packet) {
    std::uint64_t n = 0;
    for (int i = 5; i < 13; ++i) n = (n << 8) | packet[i];
    return n;
}

TEST_F(Rooms, HandshakeCompletesAndBothDirectionsOpen) {
    auto [member, host, request] = join("Ann");
    EXPECT_EQ(request.version, 1);
    EXPECT_EQ(request.name, "Ann");
    EXPECT_EQ(member.remote_static(), host_id.public_key);
    EXPECT_EQ(host.remote_static(), member_id.public_key);
    // The host takes over the session id that the member chose in start.
    EXPECT_EQ(host.session_id(), kHsId);

    const Bytes first = seal(member, "hello host");
    const Bytes second = seal(member, "again");
    EXPECT_EQ(first.size(), 10 + kTransportOverhead);
    EXPECT_EQ(first[0], kTransport);
    EXPECT_EQ(counter_of(first), 0u);
    EXPECT_EQ(counter_of(second), 1u);
    Bytes plain(64);
    const auto n = host.open(first, plain);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(*n)), "hello host");
    EXPECT_TRUE(open(member, seal(host, "welcome")));
    // A packet goes to its own direction only.
    EXPECT_FALSE(open(member, seal(member, "echo")));
}

TEST_F(Rooms, WrongCodeFailsAtMessageThreeAndWrongRoomAtMessageOne) {
    // Another code goes unnoticed through messages 1 and 2, and the member even gets its session.
    // The host's finish is the first step that fails, so nothing before it shows that the code is
    // right.
    auto client = ClientHandshake::start(member_id, psk_of(2), kRoom, kHsId);
    ASSERT_TRUE(client);
    auto host = HostHandshake::accept(host_id, psk_of(1), kRoom, client->packet());
    ASSERT_TRUE(host);
    auto m3 = std::move(*client).on_hs2(host->packet(), {1, "Eve"}, std::nullopt);
    ASSERT_TRUE(m3);
    const auto done = std::move(*host).finish(m3->second);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().is<error::HandshakeFailed>());

    // Another room id is refused at message 1 already, though the code is the right one.
    auto other_room = ClientHandshake::start(member_id, psk_of(1), kRoom + 1, kHsId);
    ASSERT_TRUE(other_room);
    const auto refused = HostHandshake::accept(host_id, psk_of(1), kRoom, other_room->packet());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "handshake failed (wrong room code, or not a room host)");
}

TEST_F(Rooms, FingerprintOfAnotherKeyStopsBeforeMessageThree) {
    const Identity stranger = *Identity::generate();
    for (const bool give_wrong : {true, false}) {
        auto client = ClientHandshake::start(member_id, psk_of(1), kRoom, kHsId);
        auto host = HostHandshake::accept(host_id, psk_of(1), kRoom, client->packet());
        // Without a fingerprint there is nothing to compare the host's key with, and the same
        // handshake goes on to message 3.
        const auto fp = give_wrong ? std::optional(stranger.fingerprint()) : std::nullopt;
        const auto m3 = std::move(*client).on_hs2(host->packet(), {1, "Ann"}, fp);
        EXPECT_EQ(m3.has_value(), !give_wrong);
        if (give_wrong) {
            EXPECT_TRUE(m3.error().is<error::IdentityMismatch>());
        }
    }
}

TEST_F(Rooms, MalformedHandshakePacketsFail) {
    // Each attempt uses up its handshake, so every bad packet needs a new pair.
    auto fresh = [&] {
        auto client = ClientHandshake::start(member_id, psk_of(1), kRoom, kHsId);
        auto host = HostHandshake::accept(host_id, psk_of(1), kRoom, client->packet());
        return std::pair{std::move(*client), std::move(*host)};
    };
    auto [c, h] = fresh();
    Bytes other_id = h.packet();
    other_id[4] ^= 1;
    Bytes damaged2 = h.packet();
    damaged2[40] ^= 0x20;
    Bytes as_type1 = h.packet();
    as_type1[0] = kHandshake1;
    for (const Bytes& bad : {other_id, Bytes{kHandshake2, 0xCA, 0xFE, 0xF0}, damaged2, as_type1, Bytes{}}) {
        auto [client, host] = fresh();
        Bytes packet = bad;
        const auto r = std::move(client).on_hs2(packet, {1, "Ann"}, std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is<error::HandshakeFailed>());
    }
    for (const Bytes& bad :
         {Bytes{kHandshake1, 0, 0, 0}, Bytes{kHandshake3, 0, 0, 0, 1, 2}, Bytes(53, kHandshake1)}) {
        // The packets are a type 1 cut short, a wrong type, and 53 copies of the type 1 byte,
        // which has the right type but no real content.
        const auto r = HostHandshake::accept(host_id, psk_of(1), kRoom, bad);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is<error::HandshakeFailed>());
    }
    // A message 3 for another pending handshake, or damaged, is refused.
    for (const int defect : {0, 1}) {
        auto [client, host] = fresh();
        auto m3 = std::move(client).on_hs2(host.packet(), {1, "Ann"}, std::nullopt);
        Bytes packet = m3->second;
        // Defect 0 changes a bit in byte 1, where the id begins; defect 1 changes one in the last
        // byte.
        packet[defect == 0 ? 1 : packet.size() - 1] ^= 1;
        const auto r = std::move(host).finish(packet);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is<error::HandshakeFailed>());
    }
}

TEST_F(Rooms, ReplayWindowAcceptsEachCounterOnceWithin128) {
    auto [member, host, request] = join();
    std::vector<Bytes> packets;
    // A new session counts from 0, so the index of a packet is also its counter.
    for (int i = 0; i <= 1000; ++i) packets.push_back(seal(member, "x"));
    // The steps build on each other. Once 200 is in, the window runs from 200 - 127 = 73 to 200:
    // 72 is too old, while 73 is taken once. After 1000 the lower end is 873, so 872 is refused.
    const std::vector<std::pair<std::size_t, bool>> steps = {
        {0, true},  {0, false},   {200, true},  {72, false}, {73, true},   {73, false}, {199, true},
        {5, false}, {1000, true}, {872, false}, {873, true}, {873, false}, {999, true}, {1000, false}};
    for (const auto& [counter, accepted] : steps) {
        EXPECT_EQ(open(host, packets[counter]).has_value(), accepted) << "counter " << counter;
    }
}

TEST_F(Rooms, WindowFromCounterFiveJumpsTo1000) {
    auto [member, host, request] = join();
    std::vector<Bytes> packets;
    for (int i = 0; i <= 1000; ++i) packets.push_back(seal(member, "x"));
    // The jump of 995 is far wider than the window. Marks left over from before it could make a
    // counter near 1000 look as if it had been seen.
    EXPECT_TRUE(open(host, packets[5]));
    EXPECT_TRUE(open(host, packets[1000]));
    // The jump cleared the old window: counter 5 is far below, counters
    // within 127 of 1000 were never seen and are accepted once.
    EXPECT_FALSE(open(host, packets[5]));
    EXPECT_FALSE(open(host, packets[872]));
    EXPECT_TRUE(open(host, packets[900]));
    EXPECT_TRUE(open(host, packets[999]));
    EXPECT_TRUE(open(host, packets[873]));  // 1000 - 127
    EXPECT_FALSE(open(host, packets[900]));
}

TEST_F(Rooms, DamagedPacketsNeverMoveTheWindow) {
    auto [member, host, request] = join();
    const Bytes good = seal(member, "payload");
    // Byte 13 is the first sealed one and byte 5 the top of the counter, where the flipped bit
    // turns 0 into 2^56. If the window moved before the packet proved authentic, counter 0 would
    // then be too old and the last check would fail.
    for (const std::size_t at : {std::size_t{13}, good.size() - 1, std::size_t{5}}) {
        Bytes bad = good;
        bad[at] ^= 0x01;
        EXPECT_FALSE(open(host, bad)) << at;
    }
    Bytes truncated(good.begin(), good.begin() + 28);
    EXPECT_FALSE(open(host, truncated));
    Bytes wrong_type = good;
    wrong_type[0] = kHandshake3;
    EXPECT_FALSE(open(host, wrong_type));
    Bytes small_out(3);
    // Three bytes cannot hold the seven of the text. This refusal must not mark the counter as
    // seen either, or the good packet would be taken for a replay below.
    EXPECT_FALSE(host.open(good, small_out));
    EXPECT_TRUE(open(host, good));
}

TEST_F(Rooms, SealRefusesShortBuffersAndTheLastCounter) {
    auto [member, host, request] = join();
    const Bytes plain(100, 7);
    Bytes out(plain.size() + kTransportOverhead - 1);
    const auto r = member.seal(plain, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "crypto: output buffer too small");
    // A refused seal uses up no counter.
    EXPECT_EQ(member.send_counter(), 0u);

    // Goes straight to the last usable counter. One more seal is allowed, and then the counter
    // stands at the reserved UINT64_MAX.
    SessionTestAccess::set_send_counter(member, UINT64_MAX - 1);
    out.resize(plain.size() + kTransportOverhead);
    ASSERT_TRUE(member.seal(plain, out));
    EXPECT_EQ(counter_of(out), UINT64_MAX - 1);
    // Moves the host's window up to the last usable counter, so the reserved one lies ahead of it
    // and cannot be refused as old or repeated.
    EXPECT_TRUE(open(host, out));
    const auto exhausted = member.seal(plain, out);
    ASSERT_FALSE(exhausted);
    EXPECT_TRUE(exhausted.error().is<error::Crypto>());
    EXPECT_EQ(member.send_counter(), UINT64_MAX);  // never wraps to a used nonce
    // Even an authentic packet with the reserved counter is refused.
    EXPECT_FALSE(open(host, SessionTestAccess::seal_at(member, UINT64_MAX, plain)));
}

TEST_F(Rooms, SealAndOpenUseOnlyTheCallersBuffers) {
    auto [member, host, request] = join();
    const Bytes plain(wire::kMaxMessageSize, 3);
    Bytes packet(1264), out(1264);
    // Read after the handshake and the buffers are done, so only the loop counts. An allocation by
    // seal or open on this thread would show as a difference at the end.
    const std::size_t before = vlmx::testing::thread_allocations();
    for (int i = 0; i < 1000; ++i) {
        const auto n = member.seal(plain, packet);
        ASSERT_TRUE(n);
        ASSERT_TRUE(host.open(std::span(packet).first(*n), out));
    }
    EXPECT_EQ(vlmx::testing::thread_allocations(), before);
}

// The tag fills bytes 0 to 8, the version is byte 9, and the room id takes bytes 10 to 13 with its
// highest byte first.
TEST(RoomPrologue, HoldsTagVersionAndRoomId) {
    const auto p = prologue(0xA1B2C3D4);
    EXPECT_EQ(std::string(p.begin(), p.begin() + 9), "vlmx-room");
    EXPECT_EQ(p[9], 1);
    EXPECT_EQ(p[10], 0xA1);
    EXPECT_EQ(p[13], 0xD4);
}

}  // namespace
}  // namespace room::crypto
