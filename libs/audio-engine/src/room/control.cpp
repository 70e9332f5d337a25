/*
 * Builds a room as host or as member and returns the processing part together with a handle that
 * controls it. build() checks the settings, opens the UDP link and passes both to the Builder
 * function for the role, which splits an endpoint into a side for the network thread and a side
 * for the processing part. Telemetry flows back through a ring that the network hook and status()
 * drain into one SnapBox under its mutex. The handle's calls may overlap, so its parts have
 * mutexes of their own, and close() takes them down in a fixed order.
 */
#include "audio_engine/room/control.hpp"

#include <arpa/inet.h>
#include <algorithm>

#include <cmath>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "room/chain.hpp"
#include "room/config.hpp"
#include "room/crypto.hpp"
#include "room/endpoint.hpp"
#include "room/floor.hpp"
#include "room/host.hpp"
#include "room/link.hpp"
#include "room/member.hpp"
#include "room/probe.hpp"
#include "room/random.hpp"
#include "room/remover.hpp"
#include "vlmx/log.hpp"

namespace audio_engine::room {

namespace {

using namespace std::chrono_literals;
using error::EngineError;
using Clock = std::chrono::steady_clock;
namespace rl = ::room;

constexpr std::string_view kTarget = "audio_engine::room::control";
constexpr auto kProbeLimit = 3s;
constexpr auto kProbeEvery = 250ms;
constexpr std::uint32_t kTelemetryEvery = 50;

bool allowed_rate(std::uint32_t rate) { return rate == 16000 || rate == 32000 || rate == 48000; }

// Network services call this at every step; every 50th call takes what the
// processing thread published, unless the control side holds the lock.
rl::service::TelemetryHook telemetry_hook(std::shared_ptr<SnapBox> snap) {
    // The counter lives in the closure, which is why the lambda is mutable. If the lock is taken,
    // this turn is skipped, so the network thread never waits for status(); the next try comes 50
    // calls later.
    return [snap = std::move(snap), calls = std::uint32_t{0}](std::uint64_t) mutable {
        if (++calls % kTelemetryEvery != 0) return;
        std::unique_lock lock(snap->mutex, std::try_to_lock);
        if (lock) snap->inbox.drain();
    };
}

// Settings shared by both roles. The host passes a jitter target of 20 ms and its clamped lead,
// the member 10 ms and a fixed lead of 40 ms.
rl::config::RoomConfig room_config(std::uint32_t rate, float jitter_target_ms, float lead_ms) {
    rl::config::RoomConfig c;
    c.sample_rate = rate;
    c.jitter_target_ms = jitter_target_ms;
    c.jitter_max_ms = 120.0f;
    c.reference_lead_ms = lead_ms;
    c.probe_interval_ms = 500;
    c.member_timeout_ms = 1500;
    c.floor_stale_ms = 500;
    c.gate_lookahead_ms = 40.0f;
    c.adaptive_jitter = true;
    c.own_floor_fallback = false;
    return c;
}

// The finite check comes first because std::clamp() would let NaN through. So 120 becomes 80 and
// -5 becomes 0, while NaN and both infinities become 0.
float clamp_lead(float ms) { return std::isfinite(ms) ? std::clamp(ms, 0.0f, 80.0f) : 0.0f; }

// Empty text counts as blank too, since all_of() is true for an empty range.
bool blank(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

// The port is stored in network byte order and returned in host order. Any family other than
// AF_INET6 is read as IPv4.
std::uint16_t port_of(const SocketAddress& a) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a.storage);
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a.storage);
    return ntohs(a.storage.ss_family == AF_INET6 ? v6->sin6_port : v4->sin_port);
}

// The bytes stay in network order. The family tells how many of them are filled in: 16 for IPv6,
// otherwise 4.
rl::discovery::IpAddress ip_of(const SocketAddress& a) {
    rl::discovery::IpAddress ip;
    ip.family = a.storage.ss_family;
    if (ip.family == AF_INET6) {
        std::memcpy(ip.bytes, &reinterpret_cast<const sockaddr_in6*>(&a.storage)->sin6_addr, 16);
    } else {
        std::memcpy(ip.bytes, &reinterpret_cast<const sockaddr_in*>(&a.storage)->sin_addr, 4);
    }
    return ip;
}

// A room that cannot be built refuses with a start-up error carrying its text.
std::unexpected<EngineError> refused(std::string_view text) {
    return std::unexpected(control::startup(text));
}
std::unexpected<EngineError> refused(const rl::error::Error& e) { return refused(e.message()); }

// What build() prepares for either role. The link is moved on into the endpoint, while telemetry
// and snap stay shared between the processing part, the network hook and the handle.
struct Common {
    Clock::time_point started;
    std::shared_ptr<std::atomic<bool>> raw_mic_busy;
    std::unique_ptr<rl::link::UdpLink> link;
    std::shared_ptr<dsp::TelemetryRing> telemetry;
    std::shared_ptr<SnapBox> snap;
};

}  // namespace

// Assembles handles; a friend of RoomHandle.
struct Builder {
    static std::expected<RoomParts, EngineError> host(const RoomEngineConfig& config, Common common,
                                                      const role::Host& host, RouteStarter route,
                                                      std::function<bool()> dsp_finished);
    static std::expected<RoomParts, EngineError> member(const RoomEngineConfig& config, Common common,
                                                        const role::Member& member);
};

namespace control {

EngineError startup(std::string_view text) { return EngineError::startup(std::string(text)); }

// Keeps ASCII letters, in lower case, and digits, and turns every other character into '-'. Runs
// are not merged: "My Laptop #2" gives "my-laptop--2.local."
std::string mdns_host_name(std::string_view display_name) {
    std::string name;
    for (std::size_t i = 0; i < display_name.size();) {
        const auto c = static_cast<unsigned char>(display_name[i]);
        // One '-' per character: skip a multi-byte sequence's continuation bytes.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        // The lead byte 0xC3 of "é" gives a length of 2, since 0xC3 >> 5 is 6, so the letter
        // becomes a single '-'. A sequence cut off at the end is limited to the bytes that are
        // left.
        len = std::min(len, display_name.size() - i);
        if (c >= '0' && c <= '9') {
            name += static_cast<char>(c);
        } else if (c >= 'a' && c <= 'z') {
            name += static_cast<char>(c);
        } else if (c >= 'A' && c <= 'Z') {
            name += static_cast<char>(c - 'A' + 'a');
        } else {
            name += '-';
        }
        i += len;
    }
    const auto first = name.find_first_not_of('-');
    // A name with no ASCII letter or digit consists of hyphens only, and an empty one has nothing
    // at all; both get the fixed name.
    if (first == std::string::npos) return "vlmx-room.local.";
    const auto last = name.find_last_not_of('-');
    return fmt::format("{}.local.", name.substr(first, last - first + 1));
}

// Shows the first eight bytes as four groups: bytes 0x0a and 0xff at the start print as "0aff-".
std::string fingerprint_text(const rl::secret::Fingerprint& f) {
    return fmt::format("{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}", f[0], f[1], f[2], f[3], f[4],
                       f[5], f[6], f[7]);
}

// The cheap checks come before the port is opened, so a refused setting leaves no socket behind.
// Refusals are returned as start-up errors whose text is meant for the user.
std::expected<RoomParts, EngineError> build(const RoomEngineConfig& config, std::uint64_t hop,
                                            RouteStarter route, std::function<bool()> dsp_finished) {
    if (hop != 480) return refused("Room modes need a processing frame of 10 ms (480 samples at 48 kHz).");
    if (!allowed_rate(config.sample_rate))
        return refused("The room's sample rate must be 16000, 32000 or 48000 Hz.");
    Common common;
    common.started = Clock::now();
    // The caller's flag is shared if there is one; otherwise the room gets its own, which starts
    // as false.
    common.raw_mic_busy =
        config.raw_mic_busy ? config.raw_mic_busy : std::make_shared<std::atomic<bool>>(false);
    auto link = rl::link::UdpLink::bind(config.bind);
    if (!link) {
        return refused(fmt::format("Could not open the room's network port at {}: {}.",
                                   config.bind.to_string(), link.error().message()));
    }
    common.link = std::make_unique<rl::link::UdpLink>(std::move(*link));
    common.telemetry = std::make_shared<dsp::TelemetryRing>(kTelemetrySlots);
    common.snap = std::make_shared<SnapBox>();
    // The inbox reads the same ring that is later given to RoomDsp, and this is how telemetry gets
    // from the processing thread to status().
    common.snap->inbox.ring = common.telemetry;
    if (const auto* h = std::get_if<role::Host>(&config.role)) {
        return Builder::host(config, std::move(common), *h, std::move(route), std::move(dsp_finished));
    }
    return Builder::member(config, std::move(common), std::get<role::Member>(config.role));
}

}  // namespace control

std::expected<RoomParts, EngineError> Builder::host(const RoomEngineConfig& config, Common common,
                                                    const role::Host& host, RouteStarter route,
                                                    std::function<bool()> dsp_finished) {
    const rl::secret::RoomCode code = host.code ? *host.code : rl::secret::RoomCode::generate();
    // The id is drawn for every room and goes into the key, so a reused code still gives a
    // different key. A member must run the same derivation with the same iteration count, using
    // the id from the probe reply.
    const std::uint32_t room_id = rl::random::u32();
    const auto psk = code.derive_psk(room_id, rl::secret::kPbkdf2Iterations);
    // A missing or blank room name falls back to the display name.
    const std::string room_name =
        config.room_name && !blank(*config.room_name) ? *config.room_name : config.display_name;
    const float lead_ms = clamp_lead(config.reference_lead_ms);
    const auto room = room_config(config.sample_rate, 20.0f, lead_ms);
    // Mode 1 selects speaker tiles; any other value means single audio.
    const std::uint8_t wire_mode = host.mode == 1 ? rl::host::kSpeakerTiles : rl::host::kSingleAudio;
    const bool tiles = wire_mode == rl::host::kSpeakerTiles;

    auto identity = rl::crypto::Identity::generate();
    if (!identity) return refused(identity.error());
    // Taken now because the identity is moved into the endpoint further down, while the invite and
    // the handle still need the fingerprint.
    const auto fingerprint = identity->fingerprint();
    // Members are told the lead in whole milliseconds, rounded down: 37.9 is sent as 37. A single
    // audio room sends 0.
    const std::uint16_t welcome_lead =
        tiles ? static_cast<std::uint16_t>(std::min(std::trunc(lead_ms), 65535.0f)) : std::uint16_t{0};

    if (auto valid = rl::config::RoomConfig::validate(room); !valid) return refused(valid.error());
    rl::remover::RemoverConfig remover{.depth_db = -18.0f,
                                       .erle_threshold_db = 12.0f,
                                       .double_talk_fraction = 0.5f,
                                       .default_delay_ms = 300.0f,
                                       .active_rms = 0.003f,
                                       .max_delay_ms = 800,
                                       .strength = 0.0f,
                                       .mode = 1};
    rl::floor::FloorConfig floor{.max_open = 3,
                                 .open_lead_db = 3.0f,
                                 .close_lead_db = 0.0f,
                                 .min_open_frames = 20,
                                 .initial_coupling_db = 6.0f,
                                 .same_talker_window_db = 6.0f,
                                 .same_talker_correlation = 0.7f,
                                 .brightness_weight = 0.0f,
                                 .talk_margin_db = 9.0f,
                                 .open_hold_frames = 3,
                                 .close_count_limit = 40,
                                 .silence_frames = 40};
    auto core =
        rl::host::HostCore::build(room, wire_mode, rl::chain::MicChain::external(room), remover, floor);
    if (!core) return refused(core.error());
    if (!tiles) core->distributor().set_delay(0);

    // Read before the link is moved into the endpoint, which leaves common.link null.
    const SocketAddress bound = common.link->local_address();
    rl::endpoint::HostEndpoint endpoint(
        std::move(common.link), std::move(*identity), psk,
        rl::endpoint::HostRoom{room_id, config.sample_rate, welcome_lead, room_name, wire_mode});
    rl::secret::Invite invite{std::string(code.display()), bound, room_id, fingerprint};
    // Splits the endpoint in two: net goes to the service thread and port to the processing part.
    auto [net, port] = rl::runtime::host_ports(std::move(endpoint));

    auto [thread, shared] =
        rl::service::spawn_host_service_with(std::move(net), common.started, telemetry_hook(common.snap));
    auto handle = std::make_unique<RoomHandle>(config, room_name,
                                               kind::Host{invite.to_uri(), bound, shared, code, fingerprint});
    // The service thread is already running, so the handle takes it before the later steps that
    // can still refuse the room.
    handle->net_.emplace(std::move(thread));

    std::unique_ptr<RouteFeedPort> feed;
    // The route is optional. If it does not start, the room is still built, with a null feed and
    // an empty route_, which is why later uses of route_ test it first.
    if (route) {
        if (auto started = route(480, std::move(dsp_finished))) {
            feed = std::move(started->feed);
            handle->route_ = std::move(started->control);
        }
    }
    auto host_dsp =
        dsp::HostDsp::create(std::move(*core), std::move(port), config.sample_rate, lead_ms, std::move(feed));
    if (!host_dsp) return refused(host_dsp.error());
    // Only speaker tiles want the route from the start; set_mode() turns it on or off later.
    if (tiles && handle->route_) handle->route_->set_wanted(true);

    if (config.announce) {
        rl::discovery::RoomAdvert advert{.name = room_name,
                                         .room_id = room_id,
                                         .port = port_of(bound),
                                         .mode = wire_mode,
                                         .version = 1,
                                         .member_count = 0};
        std::vector<rl::discovery::IpAddress> addresses{ip_of(bound)};
        auto announcer =
            rl::discovery::Announcer::start(advert, control::mdns_host_name(config.display_name), addresses);
        // Discovery is a convenience, so its failure does not refuse the room. The handle keeps a
        // warning for the status, and discovery_ becomes 1 when announced or 2 when not.
        if (announcer) {
            handle->announcer_.emplace(std::move(*announcer));
            handle->discovery_ = 1;
        } else {
            vlmx::log::warn(kTarget, "room discovery is unavailable: {}", announcer.error().message());
            handle->discovery_warning_ =
                "Other laptops cannot find this room by name (the network does not allow it); give them the "
                "code and the address instead.";
            handle->discovery_ = 2;
        }
    }

    // Shared by the handle and the processing part: set_mode() writes the mode here.
    handle->dsp_shared_ = dsp::DspShared::create(wire_mode, common.raw_mic_busy);
    handle->snap_ = common.snap;
    RoomParts parts;
    parts.dsp = std::make_unique<dsp::RoomDsp>(std::move(*host_dsp), common.started, handle->dsp_shared_,
                                               common.telemetry);
    parts.handle = std::move(handle);
    // Of all rooms, only one hosted in single audio mode asks for the reference.
    parts.wants_reference = !tiles;
    return parts;
}

// Joins a room in two stages: it first probes the host for the room's id, rate and mode, then
// builds the endpoint and the processing part from the reply. The probe blocks the calling thread
// for up to about three seconds.
std::expected<RoomParts, EngineError> Builder::member(const RoomEngineConfig& config, Common common,
                                                      const role::Member& member) {
    const SocketAddress& host = member.host;
    if (!rl::link::is_local_network(host))
        return refused("The host's address is not on the local network. Rooms work on a local network only.");
    // Linux cannot send to a link-local IPv6 address without an interface.
    if (rl::link::lacks_scope(host)) return refused(rl::link::missing_scope_text(host));

    rl::probe::Nonce nonce{};
    rl::random::fill(nonce);
    const auto request = rl::probe::request(nonce);
    std::optional<rl::probe::Reply> reply;
    const auto begin = Clock::now();
    std::optional<Clock::time_point> last_sent;
    std::array<std::uint8_t, 128> buffer{};
    // Sends at once and then about every 250 ms, so roughly 12 requests fit into the limit. All of
    // them carry the same nonce, so a late answer to an earlier request still counts.
    while (!reply) {
        const auto now = Clock::now();
        if (now - begin >= kProbeLimit) {
            return refused(fmt::format(
                "No answer from the host at {}. Check the address, that both laptops are on the same "
                "network, and that the network lets laptops talk to each other.",
                host.to_string()));
        }
        if (!last_sent || now - *last_sent >= kProbeEvery) {
            common.link->send_to(request, host);
            last_sent = now;
        }
        bool any = false;
        while (auto got = common.link->recv(buffer)) {
            any = true;
            // Packets from any other source are dropped, and a reply that cannot be read leaves
            // the loop waiting for the next one.
            if (!rl::link::same_endpoint(got->source, host)) continue;
            auto read = rl::probe::read_reply(std::span(buffer).first(got->length), nonce);
            if (read) {
                reply = std::move(*read);
                break;
            }
        }
        // The pause applies only when the socket had nothing to give, so queued packets are
        // handled without delay.
        if (!reply && !any) std::this_thread::sleep_for(2ms);
    }
    if (reply->version != 1)
        return refused("The host runs a different version of the app. Update both laptops.");
    // The rate comes from the network, so it has to pass the same test as a local setting before
    // anything is built from it.
    if (!allowed_rate(reply->sample_rate)) return refused("The host announced an unusable sample rate.");

    // The same derivation as on the host, with the id that the host announced; a different id or
    // count would give a different key.
    const auto psk = member.code.derive_psk(reply->room_id, rl::secret::kPbkdf2Iterations);
    auto endpoint = rl::endpoint::MemberEndpoint::create(std::move(common.link), psk, reply->room_id, host,
                                                         member.fingerprint, config.display_name);
    if (!endpoint) return refused(endpoint.error());
    const auto room = room_config(reply->sample_rate, 10.0f, 40.0f);
    auto [net, port] = rl::runtime::member_ports(std::move(*endpoint));
    auto core = rl::member::MemberCore::new_external(room, 0, reply->mode);
    if (!core) return refused(core.error());
    auto made = dsp::MemberDsp::create(std::move(*core), std::move(port), reply->sample_rate, reply->mode,
                                       config.member_echo_delay_ms);
    if (!made) return refused(made.error());

    // The network thread starts after the last check that can refuse, so a failed join leaves no
    // thread running.
    auto [thread, shared] = rl::service::spawn_member_service_with(std::move(net), host, common.started,
                                                                   telemetry_hook(common.snap));
    // The room's name and mode come from the host's reply, not from the local settings.
    auto handle =
        std::make_unique<RoomHandle>(config, reply->room_name, kind::Member{host, shared, reply->mode});
    handle->net_.emplace(std::move(thread));
    handle->dsp_shared_ = dsp::DspShared::create(reply->mode, common.raw_mic_busy);
    handle->snap_ = common.snap;
    RoomParts parts;
    parts.dsp = std::make_unique<dsp::RoomDsp>(std::move(*made), common.started, handle->dsp_shared_,
                                               common.telemetry);
    parts.handle = std::move(handle);
    parts.wants_reference = false;
    return parts;
}

// ---- the handle ----

void RoomHandle::close() {
    // The exchange lets one caller through. A second call returns at once, possibly before the
    // first has finished.
    if (closed_.exchange(true, std::memory_order_acq_rel)) return;
    // Sent first, because the network thread that has to deliver it is stopped at the end.
    if (const auto* m = std::get_if<kind::Member>(&kind_)) m->shared->send(rl::service::member_cmd::Leave{});
    {
        std::optional<rl::discovery::Announcer> announcer;
        {
            std::lock_guard lock(announcer_mutex_);
            // Each part is taken out under its mutex and stopped after the lock is released, so
            // other calls do not wait behind a slow stop. The exchange also empties the optional,
            // which a plain move would leave engaged.
            announcer = std::exchange(announcer_, std::nullopt);
        }
        if (announcer) rl::discovery::Announcer::stop(std::move(*announcer));
    }
    {
        std::unique_ptr<RouteControlPort> route;
        {
            std::lock_guard lock(route_mutex_);
            route = std::move(route_);
        }
        // May take up to 2.5 seconds. A status() call meanwhile finds route_ empty and reports no
        // route error.
        if (route) route->stop(2500ms);
    }
    std::optional<rl::runtime::NetThread> net;
    {
        std::lock_guard lock(net_mutex_);
        net = std::exchange(net_, std::nullopt);
    }
    if (net) (void)net->stop_and_join();
}

RoomStatus RoomHandle::status() const {
    const auto now = Clock::now();
    DspTelemetry latest;
    if (snap_) {
        // The network hook drains the same inbox, so both the drain and the copy need the lock.
        // The copy lets the rest of the function work without it.
        std::lock_guard lock(snap_->mutex);
        snap_->inbox.drain();
        latest = snap_->inbox.latest;
    }
    std::optional<std::string> route_error;
    if (is_host()) {
        // Released before ledger_mutex_ is taken, so the two locks are never held together here.
        std::lock_guard lock(route_mutex_);
        if (route_) route_error = route_->error();
    }
    // Held until the return, because both status builders work on ledger_. Two overlapping calls
    // therefore cannot mix their snapshots and events.
    std::lock_guard lock(ledger_mutex_);
    const bool is_closed = closed();
    if (const auto* m = std::get_if<kind::Member>(&kind_)) {
        const auto snapshot = m->shared->snapshot();
        std::optional<MemberTelemetryRecord> telemetry;
        // The latest record can be of another kind, for example before any telemetry has arrived;
        // the optional then stays empty.
        if (const auto* t = std::get_if<MemberTelemetryRecord>(&latest)) telemetry = *t;
        const status_build::MemberFacts facts{m->host.to_string(), config_.display_name, room_name_, m->mode,
                                              is_closed};
        return status_build::member_status(ledger_, now, facts, snapshot, telemetry);
    }
    const auto& h = std::get<kind::Host>(kind_);
    const auto snapshot = h.shared->snapshot();
    const auto events = h.shared->take_events();
    std::optional<HostTelemetryRecord> telemetry;
    if (const auto* t = std::get_if<HostTelemetryRecord>(&latest)) telemetry = *t;
    status_build::HostFacts facts;
    facts.address = h.bound.to_string();
    facts.code = h.code.display();
    facts.invite = h.invite;
    facts.fingerprint = control::fingerprint_text(h.fingerprint);
    facts.route_error = route_error;
    facts.display_name = config_.display_name;
    facts.room_name = room_name_;
    facts.discovery_warning = discovery_warning_;
    // Read from the shared state so that a change made by set_mode() shows up. Only 2 is reported
    // as 2; a missing state or any other value gives 1.
    facts.mode = dsp_shared_ && dsp_shared_->mode.load(std::memory_order_relaxed) == 2 ? 2 : 1;
    facts.closed = is_closed;
    facts.discovery = discovery_;
    return status_build::host_status(ledger_, now, facts, snapshot, events, telemetry);
}

// The role is tested before the closed flag, so a member gets NotRoomHost even after closing.
std::expected<void, EngineError> RoomHandle::set_mode(bool speaker_tiles) {
    const auto* h = std::get_if<kind::Host>(&kind_);
    if (!h) return std::unexpected(EngineError(EngineError::NotRoomHost{}));
    if (closed()) return std::unexpected(EngineError(EngineError::NotInRoom{}));
    const std::uint8_t mode = speaker_tiles ? rl::host::kSpeakerTiles : rl::host::kSingleAudio;
    {
        // The fresh canceller is waiting before the processing thread sees the mode.
        std::lock_guard lock(mode_mutex_);
        // The mutex makes the comparison, the offer and the store one step for overlapping
        // callers. Asking for the current mode again offers no new canceller.
        if (dsp_shared_->mode.load(std::memory_order_relaxed) != mode)
            dsp_shared_->cancellers.offer(config_.sample_rate);
        // The release order publishes the offer along with the mode: a thread that loads the new
        // value with acquire order also sees the canceller.
        dsp_shared_->mode.store(mode, std::memory_order_release);
    }
    h->shared->send(rl::service::host_cmd::SetMode{mode});
    std::lock_guard lock(route_mutex_);
    // A room without a route changes its mode all the same.
    if (route_) route_->set_wanted(speaker_tiles);
    return {};
}

// Here the closed flag is tested before the role. Success means that the command was passed to the
// network service, not that a member with this id was found.
std::expected<void, EngineError> RoomHandle::remove_member(std::uint8_t node_id) {
    if (closed()) return std::unexpected(EngineError(EngineError::NotInRoom{}));
    const auto* h = std::get_if<kind::Host>(&kind_);
    if (!h) return std::unexpected(EngineError(EngineError::NotRoomHost{}));
    h->shared->send(rl::service::host_cmd::RemoveMember{node_id});
    return {};
}

}  // namespace audio_engine::room
