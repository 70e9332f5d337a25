// The room's UDP link: one non-blocking socket bound to a specific
// local-network address, with its traffic counters. The services are written
// against `Link`, so tests can put a fault-injecting link in between.
// Owned and used by the room network thread only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "room/error.hpp"
#include "room/secret.hpp"

namespace room::link {

using secret::SocketAddress;

struct LinkStats {
    std::uint64_t packets_sent = 0;
    std::uint64_t bytes_sent = 0;
    std::uint64_t packets_received = 0;
    std::uint64_t bytes_received = 0;
    std::uint64_t send_errors = 0;
};

struct Received {
    std::size_t length = 0;
    SocketAddress source;
};

class Link {
public:
    virtual ~Link() = default;
    // The next waiting datagram (cut to buffer.size()), or nothing; never blocks.
    virtual std::optional<Received> recv(std::span<std::uint8_t> buffer) = 0;
    // Sends one datagram; failures are only counted.
    virtual void send_to(std::span<const std::uint8_t> datagram, const SocketAddress& to) = 0;
    virtual SocketAddress local_address() const = 0;
    virtual LinkStats stats() const = 0;
};

class UdpLink final : public Link {
public:
    static std::expected<UdpLink, error::Error> bind(const SocketAddress& address);

    UdpLink(UdpLink&& other) noexcept;
    UdpLink& operator=(UdpLink&& other) noexcept;
    UdpLink(const UdpLink&) = delete;
    UdpLink& operator=(const UdpLink&) = delete;
    ~UdpLink() override;

    std::optional<Received> recv(std::span<std::uint8_t> buffer) override;
    void send_to(std::span<const std::uint8_t> datagram, const SocketAddress& to) override;
    SocketAddress local_address() const override { return local_; }
    LinkStats stats() const override { return stats_; }

private:
    UdpLink(int fd, SocketAddress local) : fd_(fd), local_(local) {}
    int fd_ = -1;
    SocketAddress local_;
    LinkStats stats_;
};

// IPv4 10/8, 172.16/12, 192.168/16, 127/8, 169.254/16; IPv6 fe80::/10,
// fc00::/7, ::1. The port is not looked at.
bool is_local_network(const SocketAddress& address);
// An IPv6 link-local address names no interface: Linux cannot use it.
bool lacks_scope(const SocketAddress& address);
// The text that tells the user how to write such an address.
std::string missing_scope_text(const SocketAddress& address);

// Same family, IP address and port (IPv6: also flow information and scope).
bool same_endpoint(const SocketAddress& a, const SocketAddress& b);

// The IP address alone (4 or 16 bytes, zero-padded), the key of per-address tables.
struct IpKey {
    std::uint8_t family = 0;
    std::uint8_t bytes[16] = {};
    friend bool operator==(const IpKey&, const IpKey&) = default;
};
IpKey ip_key(const SocketAddress& address);

}  // namespace room::link
