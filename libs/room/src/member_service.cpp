/*
 * Keeps a member connected to its host, driven by repeated calls of step. Each step takes
 * commands, starts a handshake if idle, reads datagrams, checks timeouts and sends what the DSP
 * side queued. The endpoint moves from Idle through Handshaking and AwaitWelcome to Joined, or to
 * Stopped on failure. Events on the way go both to the DSP queue and to a local list, which fold
 * turns into the link state. Other threads see that state only through the snapshot, copied under
 * a mutex.
 */
#include <fmt/format.h>

#include "room/service.hpp"
#include "vlmx/overload.hpp"

namespace room::service {
namespace {

using namespace endpoint;

runtime::WelcomeInfo info_of(const wire::Welcome& w) {
    return {w.version, w.node_id,           static_cast<std::uint8_t>(w.mode), w.sample_rate,
            w.room_id, w.reference_lead_ms, ShortName::from(w.room_name)};
}

}  // namespace

MemberNetSnapshot MemberShared::snapshot() const {
    std::lock_guard lock(snapshot_mutex_);
    return snapshot_;
}

MemberService::MemberService(runtime::MemberNet net, std::shared_ptr<MemberShared> shared,
                             TelemetryHook telemetry)
    : net_(std::move(net)), shared_(std::move(shared)), telemetry_(std::move(telemetry)) {}

void MemberService::read_commands() {
    while (auto command = shared_->commands_.try_pop()) {
        std::visit(vlmx::Overload{
                       [&](const member_cmd::Leave&) {
                           // Returns from this lambda only, so the loop goes on to drain the
                           // queue.
                           if (left_) return;
                           // Must be sent while the endpoint is still Joined. Before that, send
                           // drops it and the member leaves without a word.
                           net_.endpoint.send(wire::ControlMessage{wire::ControlCode::Leave, false});
                           left_ = true;
                           link_ = member_link::Left{};
                       },
                       [&](const member_cmd::Pause& c) { paused_ = c.paused; },
                   },
                   *command);
    }
}

void MemberService::step(std::uint64_t now_us) {
    if (telemetry_) telemetry_(now_us);
    read_commands();
    // Final: from here on a step takes commands and publishes, but no longer receives or sends. A
    // pause does the same until it is lifted.
    if (left_) return publish(now_us, true);
    if (paused_) return publish(now_us, false);
    auto& ep = net_.endpoint;
    // Set once per attempt and cleared by restart, so resent packets do not extend the time limit.
    if (!ep.attempt_start_us) ep.attempt_start_us = now_us;
    if (std::holds_alternative<mstate::Idle>(ep.state)) start_attempt(now_us);
    receive(now_us);
    // Runs after receive, so that datagrams already waiting, for instance after a pause, count as
    // signs of life before silence is judged.
    time_outs(now_us);
    while (net_.from_dsp->pop_one(outgoing_)) ep.send(outgoing_);
    fold(now_us);
    // The delayed retry that fold schedules when a host known from before gives no answer. It
    // counts the reconnection itself, because no Reconnecting event passes through fold here.
    // restart leaves the state Idle, so the handshake begins at the next step.
    if (reconnect_at_us_ && now_us >= *reconnect_at_us_) {
        reconnect_at_us_.reset();
        ++reconnections_;
        restart();
        link_ = member_link::Reconnecting{};
    }
    publish(now_us, false);
}

void MemberService::start_attempt(std::uint64_t now_us) {
    auto& ep = net_.endpoint;
    auto started = crypto::ClientHandshake::start(ep.identity, ep.psk, ep.room_id, ep.handshake_id);
    if (!started) {
        ep.state = mstate::Stopped{};
        produce(member_seen::Failed{started.error()});
        return;
    }
    ep.link->send_to(started->packet(), ep.host);
    // The handshake is kept with its packet, because time_outs sends the same packet again until
    // an answer comes.
    ep.state = mstate::Handshaking{std::move(*started), now_us};
}

void MemberService::receive(std::uint64_t now_us) {
    auto& ep = net_.endpoint;
    while (const auto got = ep.link->recv(ep.receive_buffer)) {
        // Only the host's own address counts, even for a packet that would open.
        if (!link::same_endpoint(got->source, ep.host) || got->length < kMinDatagram) continue;
        // on_datagram indexes the first bytes without a check of its own and relies on the length
        // test above.
        on_datagram({ep.receive_buffer.data(), got->length}, now_us);
    }
}

void MemberService::on_datagram(std::span<const std::uint8_t> packet, std::uint64_t now_us) {
    auto& ep = net_.endpoint;
    if (auto* hs = std::get_if<mstate::Handshaking>(&ep.state); hs && packet[0] == crypto::kHandshake2) {
        // A message 2 of an earlier attempt (or a forged one) is not an answer
        // to this attempt: it must not end the join.
        const std::uint32_t id = (std::uint32_t{packet[1]} << 24) | (std::uint32_t{packet[2]} << 16) |
                                 (std::uint32_t{packet[3]} << 8) | packet[4];
        // The id is read with the highest byte first: bytes 1, 2, 3 and 4 give 0x01020304.
        if (id != hs->handshake.id()) return;
        auto answered =
            std::move(hs->handshake)
                .on_hs2(packet, wire::JoinRequest{wire::kProtocolVersion, ep.display_name}, ep.fingerprint);
        if (!answered) {
            ep.state = mstate::Stopped{};
            produce(member_seen::Failed{answered.error()});
            return;
        }
        auto& [session, message3] = *answered;
        // Sent before the next line moves it into the state, where it waits to be resent.
        ep.link->send_to(message3, ep.host);
        ep.state = mstate::AwaitWelcome{std::move(session), std::move(message3), now_us};
        return;
    }
    // A second message 2, such as the answer to a resent first packet, ends here once the state
    // has moved on.
    if (packet[0] != crypto::kTransport) return;
    if (auto* await = std::get_if<mstate::AwaitWelcome>(&ep.state)) {
        const auto opened = await->session.open(packet, ep.plain_buffer);
        // Anything that does not open or is not a Welcome is ignored rather than treated as a
        // failure, so the wait goes on until the timeout. The minimum of 2 means the marker and at
        // least one byte to decode.
        if (!opened || *opened < 2 || ep.plain_buffer[0] != wire::kWelcomeMarker) return;
        const auto welcome = wire::Welcome::decode({ep.plain_buffer.data() + 1, *opened - 1});
        if (!welcome || welcome->room_id != ep.room_id) return;
        // The session is moved into the new state before the assignment destroys the old one.
        // `await` must not be used afterwards.
        ep.state = mstate::Joined{std::move(await->session), now_us};
        produce(member_seen::Welcome{info_of(*welcome)});
        return;
    }
    if (auto* joined = std::get_if<mstate::Joined>(&ep.state)) {
        const auto opened = joined->session.open(packet, ep.plain_buffer);
        if (!opened) return;
        // Only a packet that the session opens counts as a sign of life; one that fails has
        // already returned.
        joined->last_packet_us = now_us;
        if (ep.host_silent) {
            ep.host_silent = false;
            produce(member_seen::HostBack{});
        }
        // It has still refreshed the silence timer, but the marker is not something wire::decode
        // should see.
        if (*opened >= 1 && ep.plain_buffer[0] == wire::kWelcomeMarker) return;  // a repeated Welcome
        const auto decoded = wire::decode({ep.plain_buffer.data(), *opened});
        if (!decoded) return;
        if (const auto* c = std::get_if<wire::ControlMessage>(&*decoded);
            c && c->code == wire::ControlCode::Removed) {
            // Removal goes out as an event instead of a message, so that fold sees it and ends the
            // service.
            ep.state = mstate::Stopped{};
            produce(member_seen::Removed{});
            return;
        }
        produce_message(*decoded, now_us);
    }
}

void MemberService::time_outs(std::uint64_t now_us) {
    auto& ep = net_.endpoint;
    const std::uint64_t since_start = now_us - ep.attempt_start_us.value_or(now_us);
    if (auto* hs = std::get_if<mstate::Handshaking>(&ep.state)) {
        // The limit covers the whole attempt, both waiting states together. Which state it ends in
        // picks the error: no answer at all here, a failed handshake below, where the host did
        // answer but sent no Welcome. fold reports the two differently.
        if (since_start > kAttemptTimeoutUs) {
            ep.state = mstate::Stopped{};
            produce(member_seen::Failed{error::NoAnswer{}});
        } else if (now_us - hs->last_send_us >= kResendUs) {
            ep.link->send_to(hs->handshake.packet(), ep.host);
            hs->last_send_us = now_us;
        }
    } else if (auto* await = std::get_if<mstate::AwaitWelcome>(&ep.state)) {
        if (since_start > kAttemptTimeoutUs) {
            ep.state = mstate::Stopped{};
            produce(member_seen::Failed{error::HandshakeFailed{}});
        } else if (now_us - await->last_send_us >= kResendUs) {
            ep.link->send_to(await->packet, ep.host);
            await->last_send_us = now_us;
        }
    } else if (auto* joined = std::get_if<mstate::Joined>(&ep.state)) {
        const std::uint64_t silent = now_us - joined->last_packet_us;
        // The flag makes this event fire once per silence; on_datagram clears it when the host is
        // heard again.
        if (silent > ep.silence_timeout_us && !ep.host_silent) {
            ep.host_silent = true;
            produce(member_seen::HostSilent{});
        }
        // With a silence timeout of 2 s, HostSilent comes after 2 s and the reconnect after 6 s.
        // restart replaces the state, so `joined` is invalid from there on.
        if (silent > 3 * ep.silence_timeout_us) {
            restart();
            produce(member_seen::Reconnecting{});
        }
    }
}

// A new attempt with a new handshake id, starting at the next step.
void MemberService::restart() {
    auto& ep = net_.endpoint;
    ep.state = mstate::Idle{};
    ep.attempt_start_us.reset();
    ep.host_silent = false;
    // A late answer to the former attempt then fails the id check in on_datagram.
    ep.new_handshake_id();
}

void MemberService::produce_message(const wire::Message& message, std::uint64_t now_us) {
    item_ = runtime::to_member::Message{message, now_us};
    // A full queue never blocks the network thread: the item is dropped and counted, and the count
    // appears in the snapshot.
    if (!net_.to_dsp->push_one(item_)) ++lost_items_;
}

void MemberService::produce(MemberSeen seen) {
    std::visit(vlmx::Overload{
                   [&](const member_seen::Welcome& s) { item_ = runtime::to_member::Welcome{s.info}; },
                   [&](const member_seen::HostSilent&) { item_ = runtime::to_member::HostSilent{}; },
                   [&](const member_seen::HostBack&) { item_ = runtime::to_member::HostBack{}; },
                   [&](const member_seen::Reconnecting&) { item_ = runtime::to_member::Reconnecting{}; },
                   [&](const member_seen::Removed&) { item_ = runtime::to_member::Removed{}; },
                   [&](const member_seen::Failed& s) {
                       item_ = runtime::to_member::Failed{runtime::InlineText::from(s.error.message())};
                   },
               },
               seen);
    // If the queue is full, only the DSP side misses the event. The copy stored below still
    // reaches fold, so the link state stays right.
    if (!net_.to_dsp->push_one(item_)) ++lost_items_;
    seen_.push_back(std::move(seen));
}

void MemberService::fold(std::uint64_t now_us) {
    // Events are applied in the order they occurred, and the last one wins: HostSilent and
    // Reconnecting from the same step end as Reconnecting.
    for (auto& seen : seen_) {
        std::visit(vlmx::Overload{
                       [&](const member_seen::Welcome& s) {
                           welcome_ = s.info;
                           welcomed_ = true;
                           // Drops a retry still pending, which would otherwise tear down the new
                           // session.
                           reconnect_at_us_.reset();
                           link_ = member_link::Active{};
                       },
                       [&](const member_seen::HostSilent&) { link_ = member_link::HostSilent{}; },
                       [&](const member_seen::HostBack&) { link_ = member_link::Active{}; },
                       [&](const member_seen::Reconnecting&) {
                           ++reconnections_;
                           link_ = member_link::Reconnecting{};
                       },
                       [&](const member_seen::Removed&) {
                           link_ = member_link::Removed{};
                           left_ = true;
                       },
                       [&](const member_seen::Failed& s) {
                           if (s.error.is<error::HandshakeFailed>()) {
                               link_ = member_link::WrongCode{};
                               left_ = true;
                           } else if (s.error.is<error::NoAnswer>()) {
                               // A room joined before is worth another try, so the link shows
                               // silence until the delay has passed. Without an earlier Welcome
                               // the address itself is in doubt, and the service stops with
                               // advice.
                               if (welcomed_) {
                                   link_ = member_link::HostSilent{};
                                   reconnect_at_us_ = now_us + kReconnectDelayUs;
                               } else {
                                   link_ = member_link::Failed{fmt::format(
                                       "No answer from the host at {}. Check the address, that both laptops "
                                       "are on the same "
                                       "network, and that the network allows laptops to talk to each other.",
                                       net_.endpoint.host.to_string())};
                                   left_ = true;
                               }
                           } else if (s.error.is<error::IdentityMismatch>()) {
                               link_ = member_link::Failed{
                                   "The host at that address is not the room the invite named."};
                               left_ = true;
                           } else {
                               link_ = member_link::Failed{
                                   fmt::format("Could not join the room: {}.", s.error.message())};
                               left_ = true;
                           }
                       },
                   },
                   seen);
    }
    seen_.clear();
}

void MemberService::publish(std::uint64_t now_us, bool force) {
    std::lock_guard lock(shared_->snapshot_mutex_);
    // Limits how often the snapshot is copied. `force` gets past the limit, so the final state is
    // always published.
    if (!force && last_snapshot_us_ && now_us - *last_snapshot_us_ < kSnapshotIntervalUs) return;
    const auto& ep = net_.endpoint;
    shared_->snapshot_ = MemberNetSnapshot{
        link_,          welcome_, ep.link->local_address(), ep.host, ep.link->stats(), lost_items_,
        reconnections_, true};
    last_snapshot_us_ = now_us;
}

link::LinkStats MemberService::finish() {
    // After a Leave, a removal or a final failure `left_` is already set, and no further Leave is
    // sent.
    if (!left_) net_.endpoint.send(wire::ControlMessage{wire::ControlCode::Leave, false});
    left_ = true;
    link_ = member_link::Left{};
    // No current time is passed in here, so the last one is used again; `force` makes it
    // irrelevant to the limit.
    publish(last_snapshot_us_.value_or(0), true);
    return net_.endpoint.link->stats();
}

std::pair<runtime::NetThread, std::shared_ptr<MemberShared>> spawn_member_service_with(
    runtime::MemberNet net, const SocketAddress& host, std::chrono::steady_clock::time_point start,
    TelemetryHook telemetry) {
    auto shared = std::make_shared<MemberShared>();
    // Written without the lock, which is fine only because the thread does not exist yet. It lets
    // readers see the host before the first step.
    shared->snapshot_.host = host;
    auto service = std::make_shared<MemberService>(std::move(net), shared, std::move(telemetry));
    // Both callbacks hold the service by shared pointer, so it lives as long as either of them.
    auto thread = runtime::NetThread::spawn(
        start, [service](std::uint64_t now) { service->step(now); }, [service] { return service->finish(); });
    return {std::move(thread), std::move(shared)};
}

}  // namespace room::service
