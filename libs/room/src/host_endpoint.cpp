/*
 * Admits members to the room over an unreliable datagram link and carries their sealed messages. A
 * hello that passes its checks becomes a pending handshake, a valid finish turns that into a peer
 * with a node number and a Welcome, and from then on transport packets are matched by session id,
 * opened and handed to the sink. receive_all drives these steps, and expire has to be called
 * regularly to drop stale handshakes, failure records and silent peers. Ages are unsigned
 * differences, so now_us must not run backwards between calls. The receive, plain, encode and seal
 * buffers are shared by all peers and hold one packet at a time.
 */
#include <algorithm>

#include "room/endpoint.hpp"
#include "room/probe.hpp"

namespace room::endpoint {
namespace {

// In a first message the member's ephemeral key follows the type byte and
// the handshake id.
constexpr std::size_t kEphemeralAt = 5;

// Needs at least four bytes. Each byte is widened before its shift; 00 00 01 02 reads as 258.
std::uint32_t read_be32(std::span<const std::uint8_t> bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

}  // namespace

// Copies without a bounds check of its own, so what cut_name returns must fit into bytes.
ShortName ShortName::from(std::string_view text) {
    const std::string_view cut = wire::cut_name(text);
    ShortName name;
    std::copy(cut.begin(), cut.end(), name.bytes.begin());
    name.size = static_cast<std::uint8_t>(cut.size());
    return name;
}

HostEndpoint::HostEndpoint(std::unique_ptr<link::Link> link, crypto::Identity identity,
                           const secret::Psk& psk, HostRoom room)
    : link_(std::move(link)), identity_(std::move(identity)), psk_(psk), room_(std::move(room)) {
    pending_.reserve(kMaxPending);
}

// Seals the plaintext anew on every call, so a repeated Welcome is a fresh packet of the session
// and not a copy of the old one. If sealing fails nothing is sent, and the caller isn't told.
void HostEndpoint::seal_and_send(Peer& peer, std::span<const std::uint8_t> plaintext) {
    const auto sealed = peer.session.seal(plaintext, seal_buffer_);
    if (!sealed) return;
    link_->send_to({seal_buffer_.data(), *sealed}, peer.address);
}

void HostEndpoint::send(std::uint8_t node, const wire::Message& message) {
    // An empty or out-of-range node is ignored, which lets broadcast try every number without
    // looking first.
    if (node >= kNodes || !peers_[node]) return;
    const auto encoded = wire::encode(message, encode_buffer_);
    if (!encoded) return;
    seal_and_send(*peers_[node], {encode_buffer_.data(), *encoded});
}

void HostEndpoint::broadcast(const wire::Message& message) {
    for (std::uint8_t node = 1; node < kNodes; ++node) send(node, message);
}

void HostEndpoint::remove_member(std::uint8_t node) {
    // The notice must go out before the reset, since the session that seals it dies with the peer.
    // No Left event is raised on this path.
    send(node, wire::ControlMessage{wire::ControlCode::Removed, false});
    if (node < kNodes) peers_[node].reset();
}

// Counts failures per IP key in a window that starts at the first failure and doesn't slide. A new
// entry begins with zero failures, so it takes the else branch, which opens the window and counts
// 1. Reaching kFailuresToBlock starts the block and sets the count back to 0, so the next failure
// opens a new window.
void HostEndpoint::record_failure(const SocketAddress& source, std::uint64_t now_us) {
    ++failed_handshakes_;
    const link::IpKey key = link::ip_key(source);
    auto it =
        std::find_if(failing_.begin(), failing_.end(), [&](const FailingAddress& f) { return f.ip == key; });
    if (it == failing_.end()) it = failing_.insert(failing_.end(), FailingAddress{key, now_us, 0, 0});
    if (it->failures > 0 && now_us - it->window_start_us <= kFailureWindowUs) {
        if (++it->failures >= kFailuresToBlock) {
            it->blocked_until_us = now_us + kBlockUs;
            it->failures = 0;
        }
    } else {
        it->window_start_us = now_us;
        it->failures = 1;
    }
}

// Compares the IP key rather than the whole endpoint, as record_failure does. The block ends
// exactly at blocked_until_us.
bool HostEndpoint::blocked(const SocketAddress& source, std::uint64_t now_us) const {
    const link::IpKey key = link::ip_key(source);
    return std::any_of(failing_.begin(), failing_.end(),
                       [&](const FailingAddress& f) { return f.ip == key && now_us < f.blocked_until_us; });
}

std::size_t HostEndpoint::occupied() const {
    return static_cast<std::size_t>(
        std::count_if(peers_.begin(), peers_.end(), [](const auto& p) { return p.has_value(); }));
}

std::vector<PeerInfo> HostEndpoint::peers() const {
    std::vector<PeerInfo> out;
    for (std::uint8_t node = 0; node < kNodes; ++node) {
        if (const auto& p = peers_[node]) out.push_back({node, p->name, p->address, p->last_packet_us});
    }
    return out;
}

// Drains the link until it has nothing more to give. The packet passed to a handler is a view into
// receive_buffer_, which the next recv overwrites, so handlers must copy whatever they keep.
void HostEndpoint::receive_all(std::uint64_t now_us, HostEventSink& sink) {
    while (const auto got = link_->recv(receive_buffer_)) {
        // The handlers read the type byte and the four id bytes after it without a check of their
        // own, so kMinDatagram must be at least 5.
        if (got->length < kMinDatagram) continue;
        const std::span<const std::uint8_t> packet(receive_buffer_.data(), got->length);
        switch (packet[0]) {
            case kProbeRequest:
                on_probe(packet, got->source, now_us);
                break;
            case crypto::kHandshake1:
                on_hello(packet, got->source, now_us, sink);
                break;
            case crypto::kHandshake3:
                on_finish(packet, got->source, now_us, sink);
                break;
            case crypto::kTransport:
                on_transport(packet, got->source, now_us, sink);
                break;
            default:
                break;
        }
    }
}

void HostEndpoint::on_probe(std::span<const std::uint8_t> packet, const SocketAddress& source,
                            std::uint64_t now_us) {
    // A short or blocked probe gets no answer at all. Otherwise the nonce from bytes 1 to 4 goes
    // into the reply, so the asker can match it to its request.
    if (packet.size() < kProbeRequestSize || blocked(source, now_us)) return;
    probe::Nonce nonce{};
    std::copy(packet.begin() + 1, packet.begin() + 5, nonce.begin());
    const auto reply =
        probe::reply(nonce, {wire::kProtocolVersion, room_.room_id, room_.mode,
                             static_cast<std::uint8_t>(occupied()), room_.sample_rate, room_.room_name});
    link_->send_to(reply, source);
}

// The member that sent a first message may send it again (its slot was
// given back before message 3 came); from any other address it is a replay.
bool HostEndpoint::replayed(std::span<const std::uint8_t> packet, const SocketAddress& source,
                            std::uint64_t now_us) const {
    // A packet too short to hold a key is not called a replay; it goes on to accept, which has to
    // refuse it.
    if (packet.size() < kEphemeralAt + 32) return false;
    const auto key = packet.subspan(kEphemeralAt, 32);
    return std::any_of(seen_.begin(), seen_.end(), [&](const SeenHello& s) {
        return s.used && now_us - s.at_us < kPendingLifetimeUs && !link::same_endpoint(s.source, source) &&
               std::equal(key.begin(), key.end(), s.ephemeral.begin());
    });
}

void HostEndpoint::remember(std::span<const std::uint8_t> packet, const SocketAddress& source,
                            std::uint64_t now_us) {
    // Called only after accept has succeeded. The subspan needs 37 bytes, 5 before the key and 32
    // for it.
    const auto key = packet.subspan(kEphemeralAt, 32);
    auto slot = std::find_if(seen_.begin(), seen_.end(), [&](const SeenHello& s) {
        return s.used && std::equal(key.begin(), key.end(), s.ephemeral.begin());
    });
    // A first message sent again by its member keeps its first time, so that
    // its replays stay refused no longer than one slot's lifetime.
    if (slot != seen_.end() && now_us - slot->at_us < kPendingLifetimeUs) return;
    // A key already listed but past its lifetime is renewed in its own entry. A new key takes the
    // next place in the ring, overwriting the oldest insertion once the table is full.
    if (slot == seen_.end()) {
        slot = seen_.begin() + static_cast<std::ptrdiff_t>(next_seen_);
        next_seen_ = (next_seen_ + 1) % kSeenHellos;
    }
    std::copy(key.begin(), key.end(), slot->ephemeral.begin());
    slot->source = source;
    slot->at_us = now_us;
    slot->used = true;
}

bool HostEndpoint::returning(const SocketAddress& source) const {
    const link::IpKey key = link::ip_key(source);
    // The count keeps growing after the ring is full, so it is capped here; before that, only the
    // entries already written are searched.
    const auto end = members_seen_.begin() +
                     static_cast<std::ptrdiff_t>(std::min(members_seen_count_, kRememberedMembers));
    return std::find(members_seen_.begin(), end, key) != end;
}

void HostEndpoint::remember_member(const SocketAddress& source) {
    // Skipping known addresses keeps one member from filling the ring with copies of itself and
    // pushing the others out.
    if (returning(source)) return;
    members_seen_[members_seen_count_ % kRememberedMembers] = link::ip_key(source);
    ++members_seen_count_;
}

// A real member answers message 2 within a round trip; a hello that stays
// unanswered longest is the first to give its slot back. A flood must thus
// send a whole table of valid hellos every round trip to keep a member out,
// and one address can never hold more than its share. Hellos from addresses
// never admitted take their slots only from one another, so a flood of them
// cannot push out a member coming back, however fast it comes.
void HostEndpoint::make_room(const SocketAddress& source, bool from_returning) {
    const link::IpKey key = link::ip_key(source);
    const auto older = [](const Pending& a, const Pending& b) { return a.created_us < b.created_us; };
    // Scans for the oldest entry that satisfies the predicate. It yields end() when none does, and
    // on equal times the first one found wins.
    const auto oldest_where = [&](auto keep) {
        auto found = pending_.end();
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
            if (keep(*it) && (found == pending_.end() || older(*it, *found))) found = it;
        }
        return found;
    };
    const auto own = [&](const Pending& p) { return link::ip_key(p.source) == key; };
    const auto stranger = [](const Pending& p) { return !p.returning; };
    const auto any = [](const Pending&) { return true; };
    const auto count = [&](auto keep) {
        return static_cast<std::size_t>(std::count_if(pending_.begin(), pending_.end(), keep));
    };

    auto victim = pending_.end();
    // The share per address comes first: a source at its limit loses its own oldest entry even
    // when the table has free places, and so can't displace others.
    if (count(own) >= kMaxPendingPerAddress) {
        victim = oldest_where(own);
    } else if (!from_returning && count(stranger) >= kMaxPending - kKeptForReturning) {
        victim = oldest_where(stranger);
    } else if (pending_.size() >= kMaxPending) {
        // A returning member first takes the place of a stranger; only when no stranger is pending
        // does the oldest entry of all go.
        if (from_returning) victim = oldest_where(stranger);
        if (victim == pending_.end()) victim = oldest_where(any);
    }
    // At most one entry goes per call. That is enough, because on_hello adds exactly one
    // afterwards, and so pending_ stays within kMaxPending.
    if (victim != pending_.end()) pending_.erase(victim);
}

void HostEndpoint::on_hello(std::span<const std::uint8_t> packet, const SocketAddress& source,
                            std::uint64_t now_us, HostEventSink& sink) {
    // The cheap tests come before accept, so blocked, repeated and replayed hellos cost no
    // handshake work and leave the failure count alone.
    if (blocked(source, now_us)) return;
    const std::uint32_t id = read_be32(packet.subspan(1));
    for (const Pending& p : pending_) {
        if (p.handshake.id() == id && link::same_endpoint(p.source, source)) {
            link_->send_to(p.handshake.packet(), source);  // our message 2 was lost
            return;
        }
    }
    // A copy of a first message already answered, from another address, is
    // a replay: only the holder of the ephemeral key could ever finish it.
    if (replayed(packet, source, now_us)) return;
    auto accepted = crypto::HostHandshake::accept(identity_, psk_, room_.room_id, packet);
    if (!accepted) {
        // Each refused hello counts towards a block of its source address.
        record_failure(source, now_us);
        sink.event(host_event::JoinFailed{source});
        return;
    }
    remember(packet, source, now_us);
    Pending fresh{std::move(*accepted), source, now_us, {}, returning(source)};
    std::copy_n(packet.begin() + kEphemeralAt, 32, fresh.ephemeral.begin());
    // One ephemeral key holds one slot, whatever handshake id it comes with.
    std::erase_if(pending_, [&](const Pending& p) { return p.ephemeral == fresh.ephemeral; });
    // Runs after the entry with the same key is gone, so a replaced handshake isn't counted
    // against the limits and no other entry is evicted for it.
    make_room(source, fresh.returning);
    // Must come before the push, which moves the handshake out of fresh.
    link_->send_to(fresh.handshake.packet(), source);
    pending_.push_back(std::move(fresh));
}

// Completes a handshake. Existing peers are searched first: a repeated message 3 finds its pending
// entry already gone and is answered with the stored Welcome instead.
void HostEndpoint::on_finish(std::span<const std::uint8_t> packet, const SocketAddress& source,
                             std::uint64_t now_us, HostEventSink& sink) {
    const std::uint32_t id = read_be32(packet.subspan(1));
    for (auto& peer : peers_) {
        if (peer && peer->session.session_id() == id && link::same_endpoint(peer->address, source)) {
            seal_and_send(*peer, peer->welcome_plaintext);  // our Welcome was lost
            return;
        }
    }
    const auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) {
        return p.handshake.id() == id && link::same_endpoint(p.source, source);
    });
    if (it == pending_.end()) return;
    // Taken out of the table before finish is tried, so each pending handshake gets a single
    // attempt. After a bad message 3 the member has to begin again with a hello.
    crypto::HostHandshake handshake = std::move(it->handshake);
    pending_.erase(it);
    auto finished = std::move(handshake).finish(packet);
    if (!finished) {
        record_failure(source, now_us);
        sink.event(host_event::JoinFailed{source});
        return;
    }
    auto& [session, request] = *finished;
    // A member with another protocol version is dropped without an event or a failure count.
    if (request.version != wire::kProtocolVersion) return;
    // Takes the lowest free number, starting at 1 because 0 is the host. With 1 and 2 taken the
    // next member becomes 3; if 1 then leaves, the one after gets 1 again.
    std::uint8_t node = 1;
    while (node < kNodes && peers_[node]) ++node;
    if (node == kNodes) {
        sink.event(host_event::RoomFull{source});
        return;
    }
    const wire::Welcome welcome{wire::kProtocolVersion,
                                node,
                                static_cast<wire::RoomMode>(room_.mode),
                                room_.sample_rate,
                                room_.room_id,
                                room_.reference_lead_ms,
                                std::string(wire::cut_name(room_.room_name))};
    // The marker byte precedes the encoded Welcome. The whole plaintext is kept in the peer, so it
    // can be sealed again if the first one is lost.
    std::vector<std::uint8_t> plaintext{wire::kWelcomeMarker};
    const auto body = welcome.encode();
    plaintext.insert(plaintext.end(), body.begin(), body.end());
    // Only a completed handshake gets an address into this list, which later earns it the places
    // kept for returning members in make_room.
    remember_member(source);
    Peer& peer =
        peers_[node].emplace(Peer{source, std::move(session), now_us, request.name, std::move(plaintext)});
    seal_and_send(peer, peer.welcome_plaintext);
    sink.event(host_event::Joined{node, source, ShortName::from(peer.name)});
}

// Finds the peer by session id alone and not by address, so a member whose address changes in
// mid-session keeps its node.
void HostEndpoint::on_transport(std::span<const std::uint8_t> packet, const SocketAddress& source,
                                std::uint64_t now_us, HostEventSink& sink) {
    const std::uint32_t id = read_be32(packet.subspan(1));
    std::uint8_t node = 0;
    while (node < kNodes && !(peers_[node] && peers_[node]->session.session_id() == id)) ++node;
    if (node == kNodes) return;
    Peer& peer = *peers_[node];
    const auto opened = peer.session.open(packet, plain_buffer_);
    // Nothing about the peer changes before this point; a packet that doesn't open neither
    // refreshes its silence timer nor moves its address.
    if (!opened) return;
    // Only an authentic packet may move a peer to a new address.
    peer.last_packet_us = now_us;
    if (!link::same_endpoint(peer.address, source)) remember_member(source);
    peer.address = source;
    const auto decoded = wire::decode({plain_buffer_.data(), *opened});
    // An authentic packet that doesn't decode has already counted as a sign of life above; only
    // its content is dropped.
    if (!decoded) return;
    if (const auto* control = std::get_if<wire::ControlMessage>(&*decoded);
        control && control->code == wire::ControlCode::Leave) {
        peers_[node].reset();
        sink.event(host_event::Left{node, host_event::LeftReason::Leave});
        // The reset has destroyed the object that peer refers to, so nothing below may run. A
        // leave is reported as Left and not also as a Message.
        return;
    }
    if (const auto* probe = std::get_if<wire::ClockProbe>(&*decoded); probe && !probe->reply) {
        wire::ClockProbe answer = *probe;
        // Both host times are the time passed to receive_all, so the reply shows no processing
        // delay on the host. The request itself is still passed to the sink below.
        answer.host_receive_us = now_us;
        answer.host_send_us = now_us;
        answer.reply = true;
        send(node, answer);
    }
    sink.event(host_event::Message{node, now_us, *decoded});
}

void HostEndpoint::expire(std::uint64_t now_us, HostEventSink& sink) {
    std::erase_if(pending_,
                  [now_us](const Pending& p) { return now_us - p.created_us >= kPendingLifetimeUs; });
    // An entry whose window and block have both run out counts like no entry
    // at all; dropping it keeps the table from growing with every address seen.
    std::erase_if(failing_, [now_us](const FailingAddress& f) {
        return now_us - f.window_start_us > kFailureWindowUs && now_us >= f.blocked_until_us;
    });
    for (std::uint8_t node = 0; node < kNodes; ++node) {
        // Silence of exactly the timeout is still accepted. The peer is gone before the event is
        // raised, so a sink that looks at the peers no longer finds it.
        if (peers_[node] && now_us - peers_[node]->last_packet_us > silence_timeout_us_) {
            peers_[node].reset();
            sink.event(host_event::Left{node, host_event::LeftReason::TimedOut});
        }
    }
}

}  // namespace room::endpoint
