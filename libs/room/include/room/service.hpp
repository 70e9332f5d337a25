// The two services the room network thread runs: the host service (probes,
// handshakes, admission, silence time-outs, address blocking) and the member
// service (joining one host, keeping the session, reconnecting). The control
// side talks to a running service only through its shared record.
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "room/endpoint.hpp"
#include "room/link.hpp"
#include "room/runtime.hpp"

namespace room::service {

using secret::SocketAddress;
// Called at the start of every network step with the room clock in µs.
using TelemetryHook = std::function<void(std::uint64_t now_us)>;

// A multi-producer queue that the network thread only polls.
template <typename T>
class CommandChannel {
public:
    // The queue has no limit, so a push is never refused, but it may allocate while the lock is
    // held. Any number of threads may call it.
    void push(T item) {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(item));
    }
    // Never waits for an item: an empty queue gives nullopt at once, and only the short lock can
    // hold the caller up. Items come out in the order pushed, so SetMode followed by Pause is read
    // in that order.
    std::optional<T> try_pop() {
        std::lock_guard lock(mutex_);
        if (items_.empty()) return std::nullopt;
        // Moved out before pop_front, which destroys the front element.
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

private:
    std::mutex mutex_;
    std::deque<T> items_;
};

// ---- host ----

namespace host_cmd {
// The mode travels as a plain byte; wire::RoomMode names only 1 and 2, and this type does not
// enforce that range.
struct SetMode {
    std::uint8_t mode = 1;
};
struct RemoveMember {
    std::uint8_t node = 0;
};
// Carries the wanted state rather than a toggle, so sending the same command twice asks for
// nothing new.
struct Pause {
    bool paused = false;
};
}  // namespace host_cmd
using HostCmd = std::variant<host_cmd::SetMode, host_cmd::RemoveMember, host_cmd::Pause>;

using HostNetEvent = std::variant<endpoint::host_event::Joined, endpoint::host_event::Left,
                                  endpoint::host_event::JoinFailed, endpoint::host_event::RoomFull>;

struct HostNetSnapshot {
    std::vector<endpoint::PeerInfo> peers;
    SocketAddress local;
    link::LinkStats stats;
    std::uint64_t failed_handshakes = 0;
    std::uint64_t lost_events = 0;
    bool published = false;
};

inline constexpr std::size_t kKeptEvents = 256;
// In microseconds: 50 ms, or about 100 of the network thread's 0.5 ms steps.
inline constexpr std::uint64_t kSnapshotIntervalUs = 50'000;

// Commands, events and the snapshot each have their own mutex, so a control thread copying the
// snapshot does not hold up a command or an event.
class HostShared {
public:
    void send(HostCmd command) { commands_.push(std::move(command)); }
    std::vector<HostNetEvent> take_events();
    // Returns a copy, which the caller can read at leisure without a lock.
    HostNetSnapshot snapshot() const;

private:
    friend class HostService;
    CommandChannel<HostCmd> commands_;
    mutable std::mutex events_mutex_;
    // Can hold failed joins and full-room events, for which the processing thread's HostIncoming
    // has no alternative; room messages have none here.
    std::vector<HostNetEvent> events_;
    mutable std::mutex snapshot_mutex_;
    HostNetSnapshot snapshot_;
};

// The sink is a private base, so only the service itself can pass itself on as a HostEventSink.
class HostService final : endpoint::HostEventSink {
public:
    HostService(runtime::HostNet net, std::shared_ptr<HostShared> shared, TelemetryHook telemetry);

    void step(std::uint64_t now_us);
    // NetThread calls its finish function once, after the last step, and stop_and_join returns the
    // counters that function gives.
    link::LinkStats finish();
    const runtime::HostNet& net() const { return net_; }

private:
    void event(const endpoint::HostEvent& event) override;
    void publish(std::uint64_t now_us);

    runtime::HostNet net_;
    std::shared_ptr<HostShared> shared_;
    TelemetryHook telemetry_;
    // Empty until a time is stored, since 0 is a valid reading of the room clock.
    std::optional<std::uint64_t> last_snapshot_us_;
    bool paused_ = false;
    // A message can carry 480 samples of 2 bytes, 960 bytes of audio alone, so one object is
    // reused.
    runtime::HostOutgoing outgoing_;  // scratch for the ring
};

// Keep the returned NetThread: destroying it stops and joins the thread. The default telemetry is
// an empty function, which throws if called unchecked.
std::pair<runtime::NetThread, std::shared_ptr<HostShared>> spawn_host_service_with(
    runtime::HostNet net, std::chrono::steady_clock::time_point start, TelemetryHook telemetry = {});

// ---- member ----

namespace member_cmd {
struct Leave {};
struct Pause {
    bool paused = false;
};
}  // namespace member_cmd
using MemberCmd = std::variant<member_cmd::Leave, member_cmd::Pause>;

namespace member_link {
struct Connecting {};
struct Active {};
struct HostSilent {};
struct Reconnecting {};
struct WrongCode {};
struct Removed {};
struct Left {};
struct Failed {
    std::string text;
};
}  // namespace member_link
using MemberLink = std::variant<member_link::Connecting, member_link::Active, member_link::HostSilent,
                                member_link::Reconnecting, member_link::WrongCode, member_link::Removed,
                                member_link::Left, member_link::Failed>;

// What a member step saw, folded into the link state at the step's end.
namespace member_seen {
struct Welcome {
    runtime::WelcomeInfo info;
};
struct HostSilent {};
// An event without a link state of its own, whereas WrongCode and Left are link states without an
// event here.
struct HostBack {};
struct Reconnecting {};
struct Removed {};
// Keeps the full error; the link state holds a std::string, and the audio ring an InlineText of at
// most 240 bytes.
struct Failed {
    error::Error error;
};
}  // namespace member_seen
using MemberSeen = std::variant<member_seen::Welcome, member_seen::HostSilent, member_seen::HostBack,
                                member_seen::Reconnecting, member_seen::Removed, member_seen::Failed>;

struct MemberNetSnapshot {
    MemberLink link = member_link::Connecting{};
    std::optional<runtime::WelcomeInfo> welcome;
    SocketAddress local;
    SocketAddress host;
    link::LinkStats stats;
    std::uint64_t lost_items = 0;
    std::uint32_t reconnections = 0;
    bool published = false;
};

class MemberShared {
public:
    void send(MemberCmd command) { commands_.push(std::move(command)); }
    MemberNetSnapshot snapshot() const;

private:
    friend class MemberService;
    // Must match the declaration below exactly, or the friendship goes to another overload; the
    // default argument may stand only there.
    friend std::pair<runtime::NetThread, std::shared_ptr<MemberShared>> spawn_member_service_with(
        runtime::MemberNet, const SocketAddress&, std::chrono::steady_clock::time_point, TelemetryHook);
    CommandChannel<MemberCmd> commands_;
    mutable std::mutex snapshot_mutex_;
    MemberNetSnapshot snapshot_;
};

// In microseconds, like now_us: 8 s here, then 0.3 s and 3 s. One attempt's time spans 26 whole
// resend intervals.
inline constexpr std::uint64_t kAttemptTimeoutUs = 8'000'000;
inline constexpr std::uint64_t kResendUs = 300'000;
inline constexpr std::uint64_t kReconnectDelayUs = 3'000'000;

class MemberService {
public:
    MemberService(runtime::MemberNet net, std::shared_ptr<MemberShared> shared, TelemetryHook telemetry);

    void step(std::uint64_t now_us);
    link::LinkStats finish();
    const runtime::MemberNet& net() const { return net_; }

private:
    void read_commands();
    void start_attempt(std::uint64_t now_us);
    void receive(std::uint64_t now_us);
    void on_datagram(std::span<const std::uint8_t> packet, std::uint64_t now_us);
    void time_outs(std::uint64_t now_us);
    void produce(MemberSeen seen);
    void produce_message(const wire::Message& message, std::uint64_t now_us);
    void fold(std::uint64_t now_us);
    void restart();
    void publish(std::uint64_t now_us, bool force);

    runtime::MemberNet net_;
    std::shared_ptr<MemberShared> shared_;
    TelemetryHook telemetry_;
    MemberLink link_ = member_link::Connecting{};
    std::optional<runtime::WelcomeInfo> welcome_;
    bool welcomed_ = false;
    bool left_ = false;
    bool paused_ = false;
    // A time on the room clock, not a remaining delay; empty is distinct from time 0.
    std::optional<std::uint64_t> reconnect_at_us_;
    std::uint32_t reconnections_ = 0;
    std::uint64_t lost_items_ = 0;
    std::optional<std::uint64_t> last_snapshot_us_;
    std::vector<MemberSeen> seen_;
    runtime::ToMemberAudio item_;
    wire::Message outgoing_;
};

std::pair<runtime::NetThread, std::shared_ptr<MemberShared>> spawn_member_service_with(
    runtime::MemberNet net, const SocketAddress& host, std::chrono::steady_clock::time_point start,
    TelemetryHook telemetry = {});

}  // namespace room::service
