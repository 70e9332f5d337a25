// Test support for the room network services: a private network namespace
// for loopback traffic, a link that can go deaf or move to a new address,
// and builders for host and member services driven by a test clock.
#pragma once
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "room/endpoint.hpp"
#include "room/link.hpp"
#include "room/runtime.hpp"
#include "room/service.hpp"

namespace room::test {

// Moves the calling thread (and every thread it starts afterwards) into a
// network namespace of its own with loopback up, so fixed ports such as
// 47600 cannot collide with parallel runs. False when not allowed (not
// root): the tests then share the machine's loopback.
inline bool enter_private_loopback() {
    if (::unshare(CLONE_NEWNET) != 0) return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
    ::close(fd);
    return up;
}

inline secret::SocketAddress addr(const std::string& text) { return *secret::SocketAddress::parse(text); }

// A link that forwards to a real one, except that it can drop what arrives
// (a host that went quiet) or be moved to another socket (a new address);
// it keeps its first datagram sent, as someone listening on the way would.
class FaultLink final : public link::Link {
public:
    explicit FaultLink(std::unique_ptr<link::Link> inner) : inner_(std::move(inner)) {}

    std::optional<link::Received> recv(std::span<std::uint8_t> buffer) override {
        while (true) {
            auto got = inner_->recv(buffer);
            if (!got || !deaf) return got;
        }
    }
    void send_to(std::span<const std::uint8_t> datagram, const secret::SocketAddress& to) override {
        if (first_sent.empty()) first_sent.assign(datagram.begin(), datagram.end());
        inner_->send_to(datagram, to);
    }
    secret::SocketAddress local_address() const override { return inner_->local_address(); }
    link::LinkStats stats() const override { return inner_->stats(); }

    void move_to(std::unique_ptr<link::Link> inner) { inner_ = std::move(inner); }

    bool deaf = false;
    std::vector<std::uint8_t> first_sent;

private:
    std::unique_ptr<link::Link> inner_;
};

inline std::unique_ptr<link::Link> bound(const std::string& address) {
    auto link = link::UdpLink::bind(addr(address));
    if (!link) return nullptr;
    return std::make_unique<link::UdpLink>(std::move(*link));
}

inline constexpr std::uint32_t kRoomId = 0x00C0FFEE;

inline secret::Psk psk_of(std::string_view code) {
    return secret::RoomCode::parse(code)->derive_psk(kRoomId, 1000);  // few rounds: tests only
}

inline endpoint::HostEndpoint host_endpoint(std::unique_ptr<link::Link> link,
                                            std::string_view code = "ABCD-EFGH",
                                            std::string room_name = "Lab") {
    return endpoint::HostEndpoint(std::move(link), *crypto::Identity::generate(), psk_of(code),
                                  endpoint::HostRoom{kRoomId, 16000, 0, std::move(room_name), 1});
}

inline endpoint::MemberEndpoint member_endpoint(std::unique_ptr<link::Link> link,
                                                const secret::SocketAddress& host,
                                                std::string_view code = "ABCD-EFGH",
                                                std::string name = "Ann") {
    return *endpoint::MemberEndpoint::create(std::move(link), psk_of(code), kRoomId, host, std::nullopt,
                                             std::move(name));
}

// A service stepped by the test on its own clock, with its processing-side port.
struct SteppedHost {
    std::shared_ptr<service::HostShared> shared = std::make_shared<service::HostShared>();
    std::unique_ptr<service::HostService> service;
    std::unique_ptr<runtime::HostAudioPort> port;

    explicit SteppedHost(endpoint::HostEndpoint endpoint) {
        auto [net, audio] = runtime::host_ports(std::move(endpoint));
        service = std::make_unique<service::HostService>(std::move(net), shared, nullptr);
        port = std::make_unique<runtime::HostAudioPort>(std::move(audio));
    }
};

struct SteppedMember {
    std::shared_ptr<service::MemberShared> shared = std::make_shared<service::MemberShared>();
    std::unique_ptr<service::MemberService> service;
    std::unique_ptr<runtime::MemberAudioPort> port;

    explicit SteppedMember(endpoint::MemberEndpoint endpoint) {
        auto [net, audio] = runtime::member_ports(std::move(endpoint));
        service = std::make_unique<service::MemberService>(std::move(net), shared, nullptr);
        port = std::make_unique<runtime::MemberAudioPort>(std::move(audio));
    }
};

template <typename Link>
bool is(const service::MemberLink& link) {
    return std::holds_alternative<Link>(link);
}

// Polls `done` every millisecond for at most `limit`.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

// The processing side of a host: records what the port hands it.
struct RecordingHostCore {
    std::vector<std::pair<std::uint8_t, wire::Message>> messages;
    std::vector<std::uint8_t> joined, left;
    void on_message(std::uint8_t node, const wire::Message& m, std::uint64_t) {
        messages.emplace_back(node, m);
    }
    void member_joined(std::uint8_t node, std::uint64_t) { joined.push_back(node); }
    void member_left(std::uint8_t node) { left.push_back(node); }
};

struct RecordingMemberCore {
    std::vector<wire::Message> messages;
    std::uint8_t node_id = 0;
    std::uint8_t mode = 0;
    void on_message(const wire::Message& m, std::uint64_t) { messages.push_back(m); }
    void apply_welcome(std::uint8_t node, std::uint8_t new_mode) {
        node_id = node;
        mode = new_mode;
    }
};

}  // namespace room::test
