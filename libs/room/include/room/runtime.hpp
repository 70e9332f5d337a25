// What joins the room network thread to the processing thread (two lock-free
// rings per role, each with one side per thread) and the thread itself.
// The network side is moved into the network thread; the audio port belongs
// to the processing thread and never locks, allocates or blocks.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "room/endpoint.hpp"
#include "room/link.hpp"
#include "room/wire.hpp"
#include "vlmx/spsc_ring.hpp"

namespace room::runtime {

inline constexpr std::size_t kRingItems = 1024;

// ---- host ----

struct HostOutgoing {
    wire::Message message;
    bool broadcast = true;  // false: to `node` alone
    std::uint8_t node = 0;
};
using HostIncoming =
    std::variant<endpoint::host_event::Joined, endpoint::host_event::Left, endpoint::host_event::Message>;

struct HostNet {
    endpoint::HostEndpoint endpoint;
    std::vector<endpoint::HostEvent> step_events;  // control-side events of the current step
    std::shared_ptr<vlmx::SpscRing<HostIncoming>> to_dsp;
    std::shared_ptr<vlmx::SpscRing<HostOutgoing>> from_dsp;
    std::uint64_t lost_events = 0;
};

class HostAudioPort {
public:
    HostAudioPort(std::shared_ptr<vlmx::SpscRing<HostOutgoing>> outgoing,
                  std::shared_ptr<vlmx::SpscRing<HostIncoming>> incoming)
        : outgoing_(std::move(outgoing)), incoming_(std::move(incoming)) {}

    // Queues one message for the members; a full ring drops it and counts it.
    void send(const HostOutgoing& item) {
        if (!outgoing_->push_one(item)) ++dropped;
    }

    // Hands every waiting event to the host core: messages to on_message,
    // joins and leaves to the slot's connection state.
    template <typename Core>
    void drain(Core& core, std::uint64_t now_us) {
        while (incoming_->pop_one(item_)) {
            if (const auto* m = std::get_if<endpoint::host_event::Message>(&item_)) {
                core.on_message(m->node, m->message, m->received_us);
            } else if (const auto* j = std::get_if<endpoint::host_event::Joined>(&item_)) {
                core.member_joined(static_cast<std::uint8_t>(j->node % endpoint::kNodes), now_us);
            } else if (const auto* l = std::get_if<endpoint::host_event::Left>(&item_)) {
                core.member_left(static_cast<std::uint8_t>(l->node % endpoint::kNodes));
            }
        }
    }

    std::uint64_t dropped = 0;  // outgoing items lost to a full ring

private:
    std::shared_ptr<vlmx::SpscRing<HostOutgoing>> outgoing_;
    std::shared_ptr<vlmx::SpscRing<HostIncoming>> incoming_;
    HostIncoming item_;  // scratch: items are large, so not on the stack
};

// The host's two rings with one end each for the network and the processing thread.
std::pair<HostNet, HostAudioPort> host_ports(endpoint::HostEndpoint endpoint);

// ---- member ----

// A short text kept inline for the rings (cut at a UTF-8 boundary).
struct InlineText {
    std::array<char, 240> bytes{};
    std::uint8_t size = 0;

    static InlineText from(std::string_view text);
    std::string_view view() const { return {bytes.data(), size}; }
};

struct WelcomeInfo {
    std::uint8_t version = 0;
    std::uint8_t node_id = 0;
    std::uint8_t mode = 1;
    std::uint32_t sample_rate = 0;
    std::uint32_t room_id = 0;
    std::uint16_t reference_lead_ms = 0;
    endpoint::ShortName room_name;
};

namespace to_member {
struct Message {
    wire::Message message;
    std::uint64_t received_us = 0;
};
struct Welcome {
    WelcomeInfo info;
};
struct HostSilent {};
struct HostBack {};
struct Reconnecting {};
struct Removed {};
struct Failed {
    InlineText text;
};
}  // namespace to_member
using ToMemberAudio =
    std::variant<to_member::Message, to_member::Welcome, to_member::HostSilent, to_member::HostBack,
                 to_member::Reconnecting, to_member::Removed, to_member::Failed>;

struct MemberNet {
    endpoint::MemberEndpoint endpoint;
    std::shared_ptr<vlmx::SpscRing<ToMemberAudio>> to_dsp;
    std::shared_ptr<vlmx::SpscRing<wire::Message>> from_dsp;
};

class MemberAudioPort {
public:
    MemberAudioPort(std::shared_ptr<vlmx::SpscRing<wire::Message>> outgoing,
                    std::shared_ptr<vlmx::SpscRing<ToMemberAudio>> incoming)
        : outgoing_(std::move(outgoing)), incoming_(std::move(incoming)) {}

    // Queues one message for the host while connected; a full ring drops it and counts it.
    void send(const wire::Message& message) {
        if (!connected) return;
        if (!outgoing_->push_one(message)) ++dropped;
    }

    template <typename Core>
    void drain_inner(Core& core) {
        while (incoming_->pop_one(item_)) {
            std::visit(
                [&](const auto& item) {
                    using T = std::decay_t<decltype(item)>;
                    if constexpr (std::is_same_v<T, to_member::Message>) {
                        core.on_message(item.message, item.received_us);
                    } else if constexpr (std::is_same_v<T, to_member::Welcome>) {
                        core.apply_welcome(item.info.node_id, item.info.mode);
                        connected = true;
                    } else if constexpr (std::is_same_v<T, to_member::HostSilent>) {
                        host_silent = true;
                    } else if constexpr (std::is_same_v<T, to_member::HostBack>) {
                        host_silent = false;
                    } else if constexpr (std::is_same_v<T, to_member::Reconnecting>) {
                        connected = false;
                        ++reconnections;
                    } else if constexpr (std::is_same_v<T, to_member::Removed>) {
                        connected = false;
                        failure = InlineText::from("removed by the host");
                    } else if constexpr (std::is_same_v<T, to_member::Failed>) {
                        connected = false;
                        failure = item.text;
                    }
                },
                item_);
        }
    }

    bool connected = false;
    bool host_silent = false;
    InlineText failure;  // empty: none
    std::uint32_t reconnections = 0;
    std::uint64_t dropped = 0;

private:
    std::shared_ptr<vlmx::SpscRing<wire::Message>> outgoing_;
    std::shared_ptr<vlmx::SpscRing<ToMemberAudio>> incoming_;
    ToMemberAudio item_;
};

std::pair<MemberNet, MemberAudioPort> member_ports(endpoint::MemberEndpoint endpoint);

// ---- the thread ----

// Microseconds since `start` on the monotonic clock (0 before it).
std::uint64_t micros_since(std::chrono::steady_clock::time_point start);

class NetThread {
public:
    using Step = std::function<void(std::uint64_t now_us)>;
    using Finish = std::function<link::LinkStats()>;

    // Starts "vlmx-room-net": step every 0.5 ms until stopped, then finish once.
    static NetThread spawn(std::chrono::steady_clock::time_point start, Step step, Finish finish);

    NetThread(NetThread&&) noexcept = default;
    NetThread& operator=(NetThread&&) noexcept = default;
    ~NetThread();  // stops and joins a thread still running

    void request_stop() { stop_->store(true, std::memory_order_release); }
    // Stops the thread, waits for it and returns its final counters.
    link::LinkStats stop_and_join();
    const std::shared_ptr<std::atomic<bool>>& stop_flag() const { return stop_; }

private:
    NetThread() = default;
    std::thread thread_;
    std::shared_ptr<std::atomic<bool>> stop_;
    std::shared_ptr<link::LinkStats> result_;
};

}  // namespace room::runtime
