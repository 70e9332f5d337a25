/*
 * Runs the host's network work as repeated steps on one thread and shares the results with other
 * threads. Each step takes commands, lets the endpoint receive and expire, sends what the DSP side
 * has queued, then hands over events and a snapshot through HostShared. The service is itself the
 * endpoint's event sink, so event runs inside receive_all and expire and gathers control events in
 * step_events until the step passes them on. Events and the snapshot have a mutex each, so reading
 * one doesn't wait for the other.
 */
#include <algorithm>

#include "room/service.hpp"
#include "vlmx/overload.hpp"

namespace room::service {

std::vector<HostNetEvent> HostShared::take_events() {
    // The list is swapped for an empty one under the lock, so each event is handed out once and
    // the caller works on it without holding the lock.
    std::lock_guard lock(events_mutex_);
    return std::exchange(events_, {});
}

HostNetSnapshot HostShared::snapshot() const {
    std::lock_guard lock(snapshot_mutex_);
    return snapshot_;
}

HostService::HostService(runtime::HostNet net, std::shared_ptr<HostShared> shared, TelemetryHook telemetry)
    : net_(std::move(net)), shared_(std::move(shared)), telemetry_(std::move(telemetry)) {}

// Routes by type: messages go to the DSP queue only, joins and leaves go to both sides, and the
// remaining events, such as a failed join, only to the control side. A full DSP queue doesn't
// block the network thread; the event is lost there and counted.
void HostService::event(const endpoint::HostEvent& event) {
    std::visit(vlmx::Overload{
                   [&](const endpoint::host_event::Message& m) {
                       if (!net_.to_dsp->push_one(m)) ++net_.lost_events;
                   },
                   [&](const auto& e) {
                       using T = std::decay_t<decltype(e)>;
                       if constexpr (std::is_same_v<T, endpoint::host_event::Joined> ||
                                     std::is_same_v<T, endpoint::host_event::Left>) {
                           if (!net_.to_dsp->push_one(e)) ++net_.lost_events;
                       }
                       net_.step_events.push_back(e);
                   },
               },
               event);
}

void HostService::step(std::uint64_t now_us) {
    // Runs before the pause check, so the hook is still called while the service is paused.
    if (telemetry_) telemetry_(now_us);
    auto& endpoint = net_.endpoint;
    // Commands are drained ahead of the pause check, as otherwise the command that lifts a pause
    // would never be read.
    while (auto command = shared_->commands_.try_pop()) {
        std::visit(vlmx::Overload{
                       [&](const host_cmd::SetMode& c) { endpoint.set_mode(c.mode); },
                       [&](const host_cmd::RemoveMember& c) { endpoint.remove_member(c.node); },
                       [&](const host_cmd::Pause& c) { paused_ = c.paused; },
                   },
                   *command);
    }
    // A paused step leaves the link, the DSP queue, the timeouts and the snapshot untouched.
    if (paused_) return;
    // Receiving comes before expiring, so packets that waited during a pause or a slow step
    // refresh their peers before silence is judged.
    endpoint.receive_all(now_us, *this);
    endpoint.expire(now_us, *this);
    while (net_.from_dsp->pop_one(outgoing_)) {
        if (outgoing_.broadcast) {
            endpoint.broadcast(outgoing_.message);
        } else {
            endpoint.send(outgoing_.node, outgoing_.message);
        }
    }
    // Takes the lock only when there is something to hand over.
    if (!net_.step_events.empty()) {
        std::lock_guard lock(shared_->events_mutex_);
        auto& shared_events = shared_->events_;
        for (const auto& e : net_.step_events) {
            // The step's list holds control-side events only; this narrows the variant.
            std::visit(
                [&](const auto& v) {
                    using T = std::decay_t<decltype(v)>;
                    if constexpr (!std::is_same_v<T, endpoint::host_event::Message>)
                        shared_events.push_back(v);
                },
                e);
        }
        // Bounds the list when nobody collects it: the oldest events are dropped and the newest
        // kKeptEvents remain.
        if (shared_events.size() > kKeptEvents)
            shared_events.erase(shared_events.begin(),
                                shared_events.end() - static_cast<std::ptrdiff_t>(kKeptEvents));
        net_.step_events.clear();
    }
    publish(now_us);
}

void HostService::publish(std::uint64_t now_us) {
    std::lock_guard lock(shared_->snapshot_mutex_);
    // The first call always publishes because no earlier time exists; later ones wait for the
    // interval, so the peer list isn't copied on every step.
    if (last_snapshot_us_ && now_us - *last_snapshot_us_ < kSnapshotIntervalUs) return;
    const auto& endpoint = net_.endpoint;
    shared_->snapshot_ = HostNetSnapshot{endpoint.peers(),        endpoint.link().local_address(),
                                         endpoint.link().stats(), endpoint.failed_handshakes(),
                                         net_.lost_events,        true};
    last_snapshot_us_ = now_us;
}

// Leaves the final link statistics in the snapshot and empties its peer list, so a reader that
// still holds HostShared sees no members after the end.
link::LinkStats HostService::finish() {
    const link::LinkStats stats = net_.endpoint.link().stats();
    std::lock_guard lock(shared_->snapshot_mutex_);
    shared_->snapshot_.stats = stats;
    shared_->snapshot_.peers.clear();
    return stats;
}

std::pair<runtime::NetThread, std::shared_ptr<HostShared>> spawn_host_service_with(
    runtime::HostNet net, std::chrono::steady_clock::time_point start, TelemetryHook telemetry) {
    auto shared = std::make_shared<HostShared>();
    auto service = std::make_shared<HostService>(std::move(net), shared, std::move(telemetry));
    // Both callbacks hold the service by shared pointer, so it lives as long as either of them
    // does. The caller gets the thread and the shared state, but not the service.
    auto thread = runtime::NetThread::spawn(
        start, [service](std::uint64_t now) { service->step(now); }, [service] { return service->finish(); });
    return {std::move(thread), std::move(shared)};
}

}  // namespace room::service
