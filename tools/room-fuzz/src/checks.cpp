/*
 * Drives the room protocol with random and damaged input and reports the first rule that fails.
 * The decoder check works on bytes alone, and the handshake check runs client and host objects
 * against each other directly. The two replay checks go through FuzzHost, a whole host endpoint
 * whose network and clock the check controls, so that timing and table size can be tested without
 * waiting. Random choices come from the caller's mutator, while identities and handshakes are
 * generated by the crypto code.
 */
#include "checks.hpp"

#include <algorithm>
#include <iostream>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "room/crypto.hpp"
#include "room/endpoint.hpp"
#include "room/testing/memory_link.hpp"

namespace room_fuzz {
namespace {

using namespace room;

// Always returns false, so a check can report and fail in one return statement. The bytes are
// printed as decimal numbers, and the cast keeps them from being written as characters.
bool broken(const char* rule, const Bytes& input) {
    std::cerr << "room-fuzz: broken rule: " << rule << "; input (" << input.size() << " bytes):";
    for (const auto b : input) std::cerr << ' ' << static_cast<int>(b);
    std::cerr << '\n';
    return false;
}

// Tells whether two packets differ at or after `from`. Different lengths count as a difference
// wherever the edit was. The clamp keeps short packets in range: two 3-byte packets compared from
// 5 have empty tails and count as equal.
bool tail_differs(const Bytes& a, const Bytes& b, std::size_t from) {
    if (a.size() != b.size()) return true;
    return !std::equal(a.begin() + static_cast<std::ptrdiff_t>(std::min(from, a.size())), a.end(),
                       b.begin() + static_cast<std::ptrdiff_t>(std::min(from, b.size())));
}

}  // namespace

bool check_decoders(const Bytes& bytes, Tally& tally) {
    ++tally.inputs;
    if (const auto m = wire::decode(bytes)) {
        ++tally.decoded;
        Bytes once(wire::kMaxMessageSize);
        const auto n = wire::encode(*m, once);
        if (!n) return broken("a decoded message encodes", bytes);
        once.resize(*n);
        // The first encoding is compared with the input by size only, so a message may decode from
        // bytes that differ from its own encoding. From then on the encoding has to stay the same
        // byte for byte.
        if (once.size() != bytes.size()) return broken("re-encoding keeps the size", bytes);
        const auto again = wire::decode(once);
        if (!again) return broken("a re-encoded message decodes", bytes);
        Bytes twice(wire::kMaxMessageSize);
        twice.resize(*wire::encode(*again, twice));
        if (twice != once) return broken("encoding is stable", bytes);
    }
    // The same bytes go to every decoder, whatever the earlier ones made of them. This form and
    // the join request are held to more than messages are: what they encode must equal the input
    // exactly.
    if (const auto w = wire::Welcome::decode(bytes)) {
        if (wire::Welcome::decode(w->encode())->encode() != bytes)
            return broken("a welcome reads back", bytes);
    }
    if (const auto j = wire::JoinRequest::decode(bytes)) {
        if (j->encode() != bytes) return broken("a join request reads back", bytes);
    }
    return true;
}

bool check_handshake(Mutator& mutator, Tally& tally) {
    ++tally.handshakes;
    // Generated once for the process and shared by all later calls; the room key's first byte and
    // the handshake id are what vary here.
    static const crypto::Identity host_id = *crypto::Identity::generate();
    static const crypto::Identity member_id = *crypto::Identity::generate();
    secret::Psk psk{};
    psk[0] = mutator.byte();
    const std::uint32_t room_id = 7;
    const std::uint32_t id = static_cast<std::uint32_t>(mutator.below(1ull << 32));
    const int damaged = static_cast<int>(mutator.below(4));  // 0: none, 1..3: that message

    auto client = crypto::ClientHandshake::start(member_id, psk, room_id, id);
    if (!client) return broken("a handshake starts", {});
    Bytes m1 = client->packet();
    if (damaged == 1) m1 = mutator.mutate(m1);
    auto host = crypto::HostHandshake::accept(host_id, psk, room_id, m1);
    if (damaged == 1) {
        // client->packet() is still the undamaged message, as client is moved from only further
        // down. Differences within the first five bytes do not count against the host.
        if (host && tail_differs(m1, client->packet(), 5))
            return broken("a damaged message 1 never reads", m1);
        return true;  // an edit of the id alone reads, and then answers another handshake
    }
    if (!host) return broken("message 1 reads", m1);
    Bytes m2 = host->packet();
    if (damaged == 2) m2 = mutator.mutate(m2);
    auto joined = std::move(*client).on_hs2(m2, {1, mutator.name(true)}, host_id.fingerprint());
    if (damaged == 2) {
        // A damaged copy may be read only if it differs in nothing past its first byte, which
        // includes an edit that changed nothing. Such a case goes on below as an ordinary
        // handshake and must then complete.
        if (joined && (tail_differs(m2, host->packet(), 1)))
            return broken("a damaged message 2 never reads", m2);
        if (!joined) return true;
    }
    if (!joined) {
        std::cerr << joined.error().message() << '\n';
        return broken("message 2 reads", m2);
    }
    Bytes m3 = joined->second;
    if (damaged == 3) m3 = mutator.mutate(m3);
    // This uses up the host handshake, so its packet had to be compared with m2 before this point.
    auto admitted = std::move(*host).finish(m3);
    if (damaged == 3) {
        if (admitted && tail_differs(m3, joined->second, 1))
            return broken("a damaged message 3 never reads", m3);
        if (!admitted) return true;
    }
    if (!admitted) return broken("message 3 reads", m3);

    crypto::Session& member = joined->first;
    crypto::Session& host_session = admitted->first;
    Bytes out(1264);
    for (int i = 0; i < 8; ++i) {
        const Bytes plain = mutator.random_bytes(wire::kMaxMessageSize);
        Bytes packet(1264);
        packet.resize(*member.seal(plain, packet));
        // The damaged twin is tried before the genuine packet on purpose: refusing it must leave
        // the session still able to open the real one.
        const Bytes bad = mutator.mutate(packet);
        const auto opened = host_session.open(bad, out);
        // Edits to the first five bytes alone are let through here, which covers the session id.
        if (opened && tail_differs(bad, packet, 5))
            return broken("a damaged transport packet never opens", bad);
        if (!opened) ++tally.packets_refused;
        // The undamaged packet opens unless its twin (with another session id) already did.
        const auto good = host_session.open(packet, out);
        // Equal results break the rule both ways: if both opened, the same packet was accepted
        // twice, and if neither did, damage to a copy cost the real packet.
        if (good.has_value() == opened.has_value()) return broken("a packet opens exactly once", packet);
        // If the twin opened, the text in out comes from it, so this also asks that the refused
        // second open leave that text in place.
        if (!std::equal(plain.begin(), plain.end(), out.begin()))
            return broken("the plaintext survives", packet);
    }
    return true;
}

namespace {

// The flag stays set once a join is seen; a check that waits for a second join must clear it
// first.
struct Events final : endpoint::HostEventSink {
    void event(const endpoint::HostEvent& e) override {
        joined |= std::holds_alternative<endpoint::host_event::Joined>(e);
    }
    bool joined = false;
};

const crypto::Identity& host_identity() {
    static const crypto::Identity identity = *crypto::Identity::generate();
    return identity;
}

// hello and message3_after_hello both use this identity, so a member that returns is the same one
// that joined before.
const crypto::Identity& member_identity() {
    static const crypto::Identity identity = *crypto::Identity::generate();
    return identity;
}

secret::Psk psk_of(Mutator& mutator) {
    secret::Psk psk{};
    psk[0] = mutator.byte();
    return psk;
}

// A host endpoint on an in-memory link, stepped by hand, with a room code of
// the mutator's choosing.
struct FuzzHost {
    secret::Psk psk;
    // Not owned: the link belongs to host and lives as long as it does. Members are initialised in
    // the order declared, so link must stay above host, or owned would already be moved from when
    // get() is called.
    testing_link::MemoryLink* link;
    endpoint::HostEndpoint host;
    Events events;

    explicit FuzzHost(Mutator& mutator, std::unique_ptr<testing_link::MemoryLink> owned =
                                            std::make_unique<testing_link::MemoryLink>())
        : psk(psk_of(mutator)),
          link(owned.get()),
          host(std::move(owned), host_identity(), psk, endpoint::HostRoom{7, 16000, 0, "Fuzz", 1}) {}

    // What the host sent in answer to one datagram.
    std::vector<testing_link::Datagram> deliver(Bytes bytes, const std::string& from, std::uint64_t at) {
        // Clearing first makes the returned list hold only what this one datagram caused. `from`
        // must parse as an address with a port, and `at` is the host's whole notion of time, so
        // callers pass times that do not go back.
        link->sent.clear();
        link->inbox.push_back({std::move(bytes), *secret::SocketAddress::parse(from)});
        host.receive_all(at, events);
        host.expire(at, events);
        return link->sent;
    }

    // The room id 7 is the number the constructor puts in HostRoom, so the hello is for this
    // host's room.
    Bytes hello(std::uint32_t id) const {
        return crypto::ClientHandshake::start(member_identity(), psk, 7, id)->packet();
    }

    // A member's hello from `from`, and its message 3 once answered; nothing
    // when the host does not answer or its answer does not read.
    std::optional<Bytes> message3_after_hello(std::uint32_t id, const std::string& from, std::uint64_t at) {
        auto client = *crypto::ClientHandshake::start(member_identity(), psk, 7, id);
        const auto m2 = deliver(client.packet(), from, at);
        if (m2.size() != 1) return std::nullopt;
        auto joined = std::move(client).on_hs2(m2[0].bytes, {1, "Ann"}, host_identity().fingerprint());
        if (!joined) return std::nullopt;
        return std::move(joined->second);
    }
};

}  // namespace

bool check_replayed_hello(Mutator& mutator, Tally& tally) {
    FuzzHost f(mutator);
    const Bytes captured = f.hello(5);
    const std::uint64_t addresses = 1 + mutator.below(40);
    std::vector<std::uint64_t> times;
    for (std::uint64_t i = 0, copies = 1 + mutator.below(80); i < copies; ++i)
        times.push_back(mutator.below(endpoint::kPendingLifetimeUs));
    // The draws come in random order, and the host's clock has to run forward.
    std::sort(times.begin(), times.end());
    for (const std::uint64_t at : times) {
        ++tally.replays;
        const Bytes copy = mutator.below(4) == 0 ? mutator.mutate(captured) : captured;
        (void)f.deliver(copy,
                        fmt::format("10.0.{}.{}:4000", mutator.below(addresses) / 200,
                                    mutator.below(addresses) % 200 + 1),
                        at);
        // Checked after every copy, so a slot that is taken and later freed cannot hide a second
        // one.
        if (f.host.pending_handshakes() > 1)
            return broken("a replayed hello holds at most one pending slot", copy);
    }

    // All the copies came at or before this moment, and even one sent at time 0 has not yet
    // reached its full lifetime. The real member is thus tried while a replayed hello can still
    // hold a slot.
    const std::uint64_t at = endpoint::kPendingLifetimeUs - 1;
    const auto message3 = f.message3_after_hello(77, "192.168.9.9:5000", at);
    if (!message3) return broken("a real member's hello is answered after replays", captured);
    (void)f.deliver(*message3, "192.168.9.9:5000", at);
    if (!f.events.joined) return broken("a real member joins after replays", *message3);
    return true;
}

bool check_returning_member(Mutator& mutator, Tally& tally) {
    FuzzHost f(mutator);
    // The address and port are chosen once and used for both visits.
    const std::string member_at = "192.168.9.9:" + std::to_string(5000 + mutator.below(2));
    const auto first = f.message3_after_hello(1, member_at, 0);
    if (!first) return broken("a member's first hello is answered", {});
    (void)f.deliver(*first, member_at, 0);
    if (!f.events.joined) return broken("a member joins", *first);
    // Without this the first join would satisfy the final test.
    f.events.joined = false;

    // Strangers' hellos, fresh ones and copies of them, before and between the
    // member's messages 1 and 3 when it comes back.
    const std::uint64_t addresses = 1 + mutator.below(40);
    const std::uint64_t hellos = mutator.below(120);
    // With 10 hellos and back_at 4, finish_at falls between 4 and 10. It is never before back_at,
    // so message3 is set by the time it is delivered.
    const std::uint64_t back_at = mutator.below(hellos + 1);
    const std::uint64_t finish_at = back_at + mutator.below(hellos - back_at + 1);
    std::vector<Bytes> sent;
    std::optional<Bytes> message3;
    // The loop includes i == hellos so that a member step drawn at the very end still happens; the
    // break below keeps that extra turn from sending another stranger's hello.
    for (std::uint64_t i = 0; i <= hellos; ++i) {
        // Time starts one second after the first visit and moves 100 microseconds a step, so 119
        // hellos span under 12 milliseconds.
        const std::uint64_t now = 1'000'000 + i * 100;
        if (i == back_at) {
            message3 = f.message3_after_hello(2, member_at, now);
            if (!message3) return broken("a returning member is answered", {});
        }
        if (i == finish_at) (void)f.deliver(*message3, member_at, now);
        if (i == hellos) break;
        ++tally.replays;
        // About one hello in three repeats an earlier one. Fresh ids start at 100, clear of the
        // ids 1 and 2 the member uses.
        Bytes hello = sent.empty() || mutator.below(3) != 0 ? f.hello(100 + static_cast<std::uint32_t>(i))
                                                            : sent[mutator.below(sent.size())];
        // The copy is kept before hello is moved into deliver.
        sent.push_back(hello);
        (void)f.deliver(std::move(hello),
                        fmt::format("10.1.0.{}:{}", mutator.below(addresses) + 1, 4000 + mutator.below(3)),
                        now);
        if (f.host.pending_handshakes() > endpoint::kMaxPending)
            return broken("the pending table holds at most its size", {});
    }
    if (!f.events.joined) return broken("a member coming back joins whatever strangers send", *message3);
    return true;
}

}  // namespace room_fuzz
