/*
 * Builds the room status shown to the user, one version for the host and one for a member laptop.
 * Each call combines the network snapshot, fixed facts and, when present, audio telemetry into
 * member rows, link figures and warnings. The Ledger passed in carries what must survive between
 * calls: names, lost members, counter marks and the times when warnings appeared. Rates and loss
 * are differences between marks, so the same ledger has to be passed each time. On the host,
 * network events are applied to it before the rows are built.
 */
#include "audio_engine/room/status_build.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

namespace audio_engine::room::status_build {

namespace {

using namespace std::chrono_literals;
namespace svc = ::room::service;
namespace ev = ::room::endpoint::host_event;

// How long a one-off notice, such as a failed join, stays in the warnings.
constexpr auto kTimedLife = 120s;
// How long a member that timed out keeps its row in the list.
constexpr auto kLostLife = 300s;

// Maps NaN and infinities to -120 dB and clamps the rest to -120 to 6 dB, so a row never shows an
// unusable level.
float limited(float x) { return std::isfinite(x) ? std::min(std::max(x, -120.0f), 6.0f) : -120.0f; }

// The wire value 2 becomes status mode 1 and anything else becomes 0. Callers compare the wire
// value with 2 before this mapping, not the result.
std::uint8_t status_mode(std::uint8_t wire) { return wire == 2 ? 1 : 0; }

// Decodes one UTF-8 sequence at `i`; an invalid byte decodes as nothing (-1).
long next_code_point(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    // The top bits of the first byte give the length: 0xE2 shifted right by 4 is 0xE, so three
    // bytes. A stray continuation byte gives 0.
    std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
        ++i;
        return -1;
    }
    // The mask keeps the payload bits of the first byte: 0x1F, 0x0F or 0x07 for two, three or four
    // bytes. E2 80 89 gives 2, then 0x80, then 0x2009, which is_space() accepts.
    long cp = len == 1 ? b0 : b0 & (0x3F >> (len - 1));
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            // Steps over the first byte alone, so the byte that broke the sequence is looked at
            // again as a possible start.
            ++i;
            return -1;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    i += len;
    return cp;
}

bool is_space(long cp) {
    // Tab and line feed are missing here because clean_name() drops control characters without
    // keeping them as spaces.
    return cp == ' ' || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
           cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

void drop_old_timed(Ledger& ledger, Instant now) {
    std::erase_if(ledger.timed, [&](const auto& t) { return now - t.first >= kTimedLife; });
}

void add_timed(Ledger& ledger, Instant now, std::string text) {
    drop_old_timed(ledger, now);
    ledger.timed.emplace_back(now, std::move(text));
}

std::string ip_text(const ::room::secret::SocketAddress& address) {
    // The address without its port: "1.2.3.4:5" or "[fe80::1]:5".
    std::string text = address.to_string();
    // The last colon is the one before the port, also for IPv6, whose address part contains colons
    // itself.
    const auto colon = text.rfind(':');
    if (colon != std::string::npos) text.resize(colon);
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    return text;
}

// Adding and removing this notice both go through here, because apply_events() finds it again by
// comparing the full text.
std::string dropped_text(std::string_view name) { return fmt::format("{} dropped out of the room.", name); }

// A row with just a name and an id; the other fields keep their defaults, which suits members
// without live figures.
RoomMemberStatus quiet_row(std::string name, std::uint32_t id) {
    RoomMemberStatus row;
    row.name = std::move(name);
    row.id = id;
    return row;
}

void apply_events(Ledger& ledger, Instant now, const std::vector<svc::HostNetEvent>& events) {
    for (const auto& event : events) {
        if (const auto* j = std::get_if<ev::Joined>(&event)) {
            // Keeps the index within the slots 0 to 7 of the ledger's arrays.
            const unsigned n = std::min<unsigned>(j->node, 7);
            std::string name = clean_name(j->name.view(), n);
            // Matching by name as well removes the old row when the laptop comes back under
            // another node number.
            std::erase_if(ledger.lost, [&](const Lost& l) { return l.node == j->node || l.name == name; });
            const std::string dropped = dropped_text(name);
            // The laptop is back, so its notice goes at once instead of staying for its two
            // minutes.
            std::erase_if(ledger.timed, [&](const auto& t) { return t.second == dropped; });
            ledger.names[n] = std::move(name);
        } else if (const auto* l = std::get_if<ev::Left>(&event)) {
            const unsigned n = std::min<unsigned>(l->node, 7);
            // A timed-out member keeps its name in the ledger and gets a lost row and a notice.
            // One that left for another reason just has its name forgotten.
            if (l->reason == ev::LeftReason::TimedOut) {
                const std::string name = ledger.names[n] ? *ledger.names[n] : fmt::format("Laptop {}", n);
                // An earlier entry for the same node is replaced, so a node has at most one lost
                // row.
                std::erase_if(ledger.lost, [&](const Lost& x) { return x.node == l->node; });
                ledger.lost.push_back(Lost{name, now, l->node});
                add_timed(ledger, now, dropped_text(name));
            } else {
                ledger.names[n].reset();
            }
        } else if (const auto* f = std::get_if<ev::JoinFailed>(&event)) {
            add_timed(ledger, now,
                      fmt::format("Somebody tried to join with a wrong code (from {}).", ip_text(f->source)));
        } else if (const auto* r = std::get_if<ev::RoomFull>(&event)) {
            add_timed(ledger, now,
                      fmt::format("A laptop at {} tried to join but the room is full.", ip_text(r->source)));
        }
    }
    std::erase_if(ledger.lost, [&](const Lost& l) { return now - l.at >= kLostLife; });
}

// Records when each current warning was first seen and returns the list to show.
std::vector<std::string> finish_warnings(Ledger& ledger, Instant now,
                                         const std::vector<std::string>& current) {
    // try_emplace leaves an existing time alone, so a warning that persists keeps the moment it
    // first appeared.
    for (const auto& w : current) ledger.first_seen.try_emplace(w, now);
    return ledger.warnings(now, current);
}

}  // namespace

// Removes control characters and invalid bytes, then trims spaces at both ends by whole
// characters. For " Ann " the character starts are 0 to 4 and the kept range is 1 to 4, which cuts
// out bytes 1 to 3. Spaces inside the name stay.
std::string clean_name(std::string_view text, unsigned number) {
    std::string bytes;
    std::vector<std::size_t> starts;
    std::vector<bool> spaces;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = i;
        const long cp = next_code_point(text, i);
        // An invalid byte decodes as -1 and is caught by the first test, together with the control
        // characters below 32. The second test drops DEL and the C1 controls.
        if (cp < 32 || (cp >= 127 && cp < 160)) continue;
        starts.push_back(bytes.size());
        spaces.push_back(is_space(cp));
        bytes.append(text.substr(at, i - at));
    }
    std::size_t first = 0, last = spaces.size();
    while (first < last && spaces[first]) ++first;
    while (last > first && spaces[last - 1]) --last;
    if (first == last) return fmt::format("Laptop {}", number);
    const std::size_t begin = starts[first];
    // When nothing was trimmed at the end there is no following character, so the cut goes to the
    // end of the bytes.
    const std::size_t end = last < starts.size() ? starts[last] : bytes.size();
    return bytes.substr(begin, end - begin);
}

// Loss over the last interval from running totals, with underruns counted as missing audio. The
// first call only sets the mark and returns the stored value.
float LossMark::measure(Instant now, std::uint64_t rx, std::uint64_t lost, std::uint64_t underruns) {
    const std::uint64_t miss = lost + underruns;
    if (!at) {
        at = now;
        received = rx;
        missing = miss;
        return loss_percent;
    }
    // Polling more often than once a second returns the previous figure, so short intervals do not
    // make it jump.
    if (now - *at < 1s) return loss_percent;
    // A counter that went backwards, as after a restart of the stream, counts as no progress; the
    // unsigned subtraction would otherwise wrap to a huge number.
    const std::uint64_t dr = rx >= received ? rx - received : 0;
    const std::uint64_t dm = miss >= missing ? miss - missing : 0;
    // 190 received and 10 missing give 100 * 10 / 200 = 5 percent. With no traffic the loss is 0,
    // which avoids dividing zero by zero.
    loss_percent = dr + dm == 0 ? 0.0f : 100.0f * static_cast<float>(dm) / static_cast<float>(dr + dm);
    at = now;
    received = rx;
    missing = miss;
    return loss_percent;
}

// Send and receive rates since the last mark, renewed at most once a second. 125000 bytes in 2
// seconds give 125000 * 8 / 1000 / 2 = 500 kbps. Between marks the old rates stand.
void Ledger::measure_rates(Instant now, const ::room::link::LinkStats& stats) {
    if (!rate_mark) {
        rate_mark.emplace(now, stats);
        return;
    }
    if (now - rate_mark->first < 1s) return;
    const float dt = std::chrono::duration<float>(now - rate_mark->first).count();
    const auto& mark = rate_mark->second;
    const auto delta = [](std::uint64_t now_v, std::uint64_t then) {
        return now_v >= then ? now_v - then : 0;
    };
    if (dt > 0.0f) {
        tx_kbps = static_cast<float>(delta(stats.bytes_sent, mark.bytes_sent)) * 8.0f / 1000.0f / dt;
        rx_kbps = static_cast<float>(delta(stats.bytes_received, mark.bytes_received)) * 8.0f / 1000.0f / dt;
    } else {
        tx_kbps = rx_kbps = 0.0f;
    }
    rate_mark.emplace(now, stats);
}

std::vector<std::string> Ledger::warnings(Instant now, const std::vector<std::string>& current) {
    drop_old_timed(*this, now);
    const std::set<std::string_view> wanted(current.begin(), current.end());
    // A warning that is no longer current loses its time, so it counts as new and moves up when it
    // returns.
    std::erase_if(first_seen, [&](const auto& entry) { return !wanted.contains(entry.first); });
    // The views point into timed and first_seen, so neither may change until the texts have been
    // copied to the result.
    std::vector<std::pair<Instant, std::string_view>> all;
    for (const auto& [at, text] : timed) all.emplace_back(at, text);
    for (const auto& [text, at] : first_seen) all.emplace_back(at, text);
    // Newest first. Entries with the same time keep their order, with the timed notices ahead of
    // the current warnings.
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::string> out;
    std::set<std::string_view> shown;
    for (const auto& [at, text] : all) {
        // A text present more than once is listed at its newest position.
        if (shown.insert(text).second) out.emplace_back(text);
    }
    return out;
}

// Without telemetry the result holds the host's own row and the link figures, but no peer rows,
// lost rows or playback part.
RoomStatus host_status(Ledger& ledger, Instant now, const HostFacts& facts,
                       const svc::HostNetSnapshot& snapshot, const std::vector<svc::HostNetEvent>& events,
                       const std::optional<HostTelemetryRecord>& telemetry) {
    // Has to come first: a join in this batch takes the laptop off the lost list before that list
    // is turned into rows below.
    apply_events(ledger, now, events);
    RoomStatus status;
    // The mode the audio engine reports wins over the configured one, which serves until the first
    // telemetry arrives.
    const std::uint8_t wire_mode = telemetry ? telemetry->core.mode : facts.mode;
    const bool tiles = wire_mode == 2;
    status.mode = status_mode(wire_mode);
    std::vector<std::string> current;

    RoomMemberStatus own = quiet_row(facts.display_name, 0);
    own.is_self = own.is_host = own.connected = true;
    if (telemetry) {
        const auto& node0 = telemetry->core.nodes[0];
        own.level_db = limited(node0.level_db);
        own.noise_floor_db = limited(node0.floor_db);
        // The automix gain is reported outside mode 2 only, and not below -60 dB.
        if (!tiles) own.mix_gain_db = std::max(node0.automix_gain_db, -60.0f);
        if (telemetry->echo.signal_active && telemetry->echo.erle_db > 0.0f)
            own.erle_db = telemetry->echo.erle_db;
        own.voice = node0.voice;
        own.floor = node0.in_mask;
        own.raw_mic_busy = telemetry->raw_mic_busy;
        status.floor_held = node0.in_mask;
        status.raw_mic_busy = telemetry->raw_mic_busy;
    }
    status.members.push_back(std::move(own));

    if (telemetry) {
        for (const auto& peer : snapshot.peers) {
            const unsigned n = peer.node;
            // Node 0 is the host, whose row exists already, and the per-node arrays are used for 1
            // to 7.
            if (n < 1 || n > 7) continue;
            const auto& node = telemetry->core.nodes[n];
            RoomMemberStatus row = quiet_row(clean_name(peer.name, n), n);
            // Remembered because a later time-out event carries only the node number, and the
            // notice needs the name.
            ledger.names[n] = row.name;
            row.loss_percent =
                ledger.loss_marks[n].measure(now, node.stats.received, node.stats.lost, node.stats.underruns);
            row.jitter_ms = node.jitter_ms;
            row.level_db = limited(node.level_db);
            row.noise_floor_db = limited(node.floor_db);
            row.voice = node.voice;
            row.floor = node.in_mask;
            row.connected = node.connected;
            if (!tiles) row.mix_gain_db = std::max(node.automix_gain_db, -60.0f);
            row.raw_mic_busy = (node.report.status_flags & 1) != 0;
            // The room's figures are those of its worst peer. Peers that are not connected count
            // here too, although they raise no warnings below.
            status.net.loss_percent = std::max(status.net.loss_percent, row.loss_percent);
            status.net.jitter_ms = std::max(status.net.jitter_ms, row.jitter_ms);
            if (row.connected) {
                if (node.report.status_flags & 1) {
                    current.push_back(
                        fmt::format("{}: the built-in microphone is also in use by another app. "
                                    "It may be in the meeting with its own microphone, which "
                                    "echoes.",
                                    row.name));
                }
                if (node.report.status_flags & 2) {
                    current.push_back(fmt::format("{}: the echo canceller is not converging.", row.name));
                }
                if (row.loss_percent >= 5.0f) {
                    // The rounded number is part of the text by which the ledger knows a warning,
                    // so a change from 5 to 7 percent makes it a new one with a new time.
                    current.push_back(fmt::format("{}: the connection loses {:.0f} percent of the audio.",
                                                  row.name, row.loss_percent));
                }
                if (row.jitter_ms >= 40.0f) {
                    current.push_back(fmt::format("{}: the connection is unsteady (jitter {:.0f} ms).",
                                                  row.name, row.jitter_ms));
                }
            }
            status.members.push_back(std::move(row));
        }
        for (const auto& lost : ledger.lost) {
            // A peer that still has a row from the snapshot is not listed a second time as lost.
            const bool shown = std::any_of(status.members.begin(), status.members.end(),
                                           [&](const RoomMemberStatus& r) { return r.id == lost.node; });
            if (!shown) status.members.push_back(quiet_row(lost.name, lost.node));
        }
        if (tiles) {
            const auto& core = telemetry->core;
            const bool route = telemetry->route_active;
            // The same -1 dB limit sets the ducking flag below, but the warning also needs an
            // active route.
            if (core.remover_gain_db < -1.0f && route) {
                current.emplace_back(
                    "The meeting audio is lowered while people in the room talk, because the room voices "
                    "could "
                    "not be removed well enough.");
            }
            // Zero stands for no measurement here and is left out; the warning covers values
            // between 0 and 6 dB once the delay is known.
            if (core.remover_erle_db > 0.0f && core.remover_erle_db < 6.0f && route &&
                core.remover_delay_known) {
                current.push_back(fmt::format(
                    "Removing the room voices from the meeting audio is not working well (only {:.0f} dB).",
                    core.remover_erle_db));
            }
            if (!route) {
                // A concrete error from the route thread is more useful than the general text,
                // which covers the time before the route is up.
                current.push_back(facts.route_error
                                      ? *facts.route_error
                                      : std::string("The meeting audio is not being played to the "
                                                    "speaker yet."));
            }
            RoomPlaybackStatus playback;
            if (core.remover_erle_db > 0.0f && core.remover_delay_known)
                playback.removal_db = core.remover_erle_db;
            if (core.remover_delay_known) playback.delay_ms = core.remover_delay_estimate_ms;
            playback.ducking = core.remover_gain_db < -1.0f;
            playback.routing = route;
            status.playback = playback;
        }
    }
    if (facts.discovery_warning) current.push_back(*facts.discovery_warning);
    status.warnings = finish_warnings(ledger, now, current);

    // Runs without telemetry as well, because the byte counters come from the network snapshot.
    ledger.measure_rates(now, snapshot.stats);
    status.net.tx_kbps = ledger.tx_kbps;
    status.net.rx_kbps = ledger.rx_kbps;
    status.net.wrong_code_attempts = snapshot.failed_handshakes;
    status.net.dropped_packets = snapshot.stats.send_errors + snapshot.lost_events;

    // Closed wins over the rest. Active needs both telemetry and a published snapshot; until then
    // the room counts as starting.
    status.state = facts.closed                      ? RoomLinkState::Closed
                   : telemetry && snapshot.published ? RoomLinkState::Active
                                                     : RoomLinkState::Starting;
    status.role = 1;
    status.node_id = 0;
    status.discovery = facts.discovery;
    status.room_name = facts.room_name;
    status.display_name = facts.display_name;
    status.host_address = facts.address;
    status.code = facts.code;
    status.invite = facts.invite;
    status.fingerprint = facts.fingerprint;
    return status;
}

// Builds the same status from a member's side. It knows one link, the one to the host, and lists
// at most two rows: this laptop and the host.
RoomStatus member_status(Ledger& ledger, Instant now, const MemberFacts& facts,
                         const svc::MemberNetSnapshot& snapshot,
                         const std::optional<MemberTelemetryRecord>& telemetry) {
    namespace ml = svc::member_link;
    RoomStatus status;
    std::vector<std::string> current;
    // A link state without a branch below keeps this value.
    RoomLinkState state = RoomLinkState::Connecting;
    std::visit(
        [&](const auto& link) {
            using T = std::decay_t<decltype(link)>;
            if constexpr (std::is_same_v<T, ml::Active>) {
                state = RoomLinkState::Active;
            } else if constexpr (std::is_same_v<T, ml::HostSilent>) {
                state = RoomLinkState::HostGone;
                current.emplace_back("The room host is gone. This laptop keeps trying to reach it.");
            } else if constexpr (std::is_same_v<T, ml::Reconnecting>) {
                state = RoomLinkState::Reconnecting;
            } else if constexpr (std::is_same_v<T, ml::WrongCode>) {
                state = RoomLinkState::WrongCode;
                current.emplace_back("Wrong code, or this is not the room you meant.");
            } else if constexpr (std::is_same_v<T, ml::Removed>) {
                state = RoomLinkState::Failed;
                current.emplace_back("The host removed this laptop from the room.");
            } else if constexpr (std::is_same_v<T, ml::Left>) {
                state = RoomLinkState::Closed;
            } else if constexpr (std::is_same_v<T, ml::Failed>) {
                state = RoomLinkState::Failed;
                current.push_back(link.text);
            }
        },
        snapshot.link);
    // These two lines override the link state in this order, so a closed room is shown as closed
    // even if nothing was published. Messages added above stay in the list.
    if (!snapshot.published) state = RoomLinkState::Connecting;
    if (facts.closed) state = RoomLinkState::Closed;
    const bool active = state == RoomLinkState::Active;

    const auto& welcome = snapshot.welcome;
    status.room_name = welcome ? std::string(welcome->room_name.view()) : facts.room_name;
    // The newest source wins: telemetry, then the host's welcome, then the configured mode.
    const std::uint8_t wire_mode = telemetry ? telemetry->mode : welcome ? welcome->mode : facts.mode;
    status.mode = status_mode(wire_mode);

    if (!telemetry) {
        // 255 marks a laptop that has not been given a node number yet.
        RoomMemberStatus own = quiet_row(facts.display_name, welcome ? welcome->node_id : 255);
        own.is_self = true;
        status.members.push_back(std::move(own));
    } else {
        const auto& t = *telemetry;
        const std::uint32_t node = welcome ? welcome->node_id : t.node_id;
        // In mode 2 the floor follows the local gate. Otherwise it is this node's bit in the mask:
        // node 3 with mask 9 gives (9 >> 3) & 1 = 1. The & 15 bounds the shift, and without a
        // welcome the result is false.
        const bool floor = wire_mode == 2 ? t.gate_open
                           : welcome      ? ((t.node_mask >> (node & 15)) & 1) != 0
                                          : false;
        const auto& pb = t.stats.stats;
        // A member measures a single stream, so it uses slot 0; the host uses slots 1 to 7 for its
        // peers.
        const float loss = ledger.loss_marks[0].measure(now, pb.received, pb.lost, pb.underruns);
        const float jitter = t.stats.jitter_ms;

        RoomMemberStatus own = quiet_row(facts.display_name, node);
        own.level_db = limited(t.own.level_db);
        own.noise_floor_db = limited(t.own.floor_db);
        own.loss_percent = loss;
        own.jitter_ms = jitter;
        if (t.echo.signal_active && t.echo.erle_db > 0.0f) own.erle_db = t.echo.erle_db;
        own.is_self = true;
        own.connected = active;
        own.voice = t.own.voice;
        own.floor = floor;
        own.raw_mic_busy = t.raw_mic_busy;
        status.members.push_back(std::move(own));

        // The host's row carries the room name and id 0, and its floor state is bit 0 of the mask.
        RoomMemberStatus host = quiet_row(status.room_name, 0);
        host.is_host = true;
        host.connected = active;
        host.floor = (t.node_mask & 1) != 0;
        status.members.push_back(std::move(host));

        status.floor_held = floor;
        status.raw_mic_busy = t.raw_mic_busy;
        // A round trip of zero means none was measured, so the field is left unset.
        if (t.stats.round_trip_ms > 0.0f) status.net.rtt_ms = t.stats.round_trip_ms;
        status.net.loss_percent = loss;
        status.net.jitter_ms = jitter;
        // The audio warnings need an active link; in other states the message about the link
        // itself is what matters.
        if (active) {
            if (t.raw_mic_busy) {
                current.emplace_back(
                    "The built-in microphone is also in use by another app (the meeting may be using it). "
                    "Join "
                    "the meeting without this laptop's microphone, or the room will echo.");
            }
            if (t.playing && t.echo.signal_active && !t.echo.converged) {
                current.emplace_back(
                    "The echo canceller is still adapting, so some echo of the host's speaker may reach the "
                    "room.");
            }
            // The canceller needs the speaker signal before its echo, so a gap under 8 ms is
            // reported as too short. It is checked only once a delay was found and a signal is
            // present.
            if (t.echo.delay_found && t.echo.delay_ms < 8.0f && t.echo.signal_active) {
                current.push_back(
                    fmt::format("The host's speaker signal arrives too late for the echo canceller (the echo "
                                "follows it by "
                                "only {:.0f} ms). A wired network or a closer access point helps.",
                                t.echo.delay_ms));
            }
            if (loss >= 5.0f) {
                current.push_back(
                    fmt::format("The connection to the host loses {:.0f} percent of the audio.", loss));
            }
            if (jitter >= 40.0f) {
                current.push_back(
                    fmt::format("The connection to the host is unsteady (jitter {:.0f} ms).", jitter));
            }
        }
    }
    status.warnings = finish_warnings(ledger, now, current);
    ledger.measure_rates(now, snapshot.stats);
    status.net.tx_kbps = ledger.tx_kbps;
    status.net.rx_kbps = ledger.rx_kbps;
    status.net.dropped_packets = snapshot.stats.send_errors + snapshot.lost_items;
    status.state = state;
    status.role = 2;
    status.discovery = 0;
    status.display_name = facts.display_name;
    status.host_address = facts.host_address;
    // Without a welcome the status keeps its default node id, while the member's own row shows 255
    // or the id from telemetry.
    if (welcome) status.node_id = welcome->node_id;
    return status;
}

}  // namespace audio_engine::room::status_build
