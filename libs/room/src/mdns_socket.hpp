// The sockets of a multicast DNS responder: port 5353 shared with any other
// responder on the machine, over IPv4 (group 224.0.0.251) and IPv6 (ff02::fb)
// on the chosen interfaces, and packets sent to the group on each of them.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "room/discovery.hpp"

namespace room::discovery::detail {

inline constexpr std::uint16_t kMdnsPort = 5353;

struct Interface {
    unsigned index = 0;
    in_addr address{};  // its first IPv4 address (the source of what we send)
    bool ipv4 = false;
    bool ipv6 = false;
};

// Every interface that is up and can multicast, loopback excepted.
std::vector<Interface> multicast_interfaces();
// The interfaces that carry one of these addresses (IPv4 or IPv6).
std::vector<Interface> interfaces_of(const std::vector<IpAddress>& addresses);

std::uint16_t port_of(const sockaddr_storage& address);

class MdnsSocket {
public:
    // One socket per family that some interface has; fails only when neither opens.
    static std::expected<MdnsSocket, std::string> open(std::vector<Interface> interfaces);

    MdnsSocket(MdnsSocket&& other) noexcept;
    MdnsSocket& operator=(MdnsSocket&&) = delete;
    ~MdnsSocket();

    // To the group on every interface, over each family it has.
    void send_multicast(std::span<const std::uint8_t> packet);
    void send_to(std::span<const std::uint8_t> packet, const sockaddr_storage& to);
    // Waits at most `timeout_ms` for one datagram on either socket.
    std::optional<std::size_t> receive(std::span<std::uint8_t> buffer, sockaddr_storage& from,
                                       int timeout_ms);

private:
    explicit MdnsSocket(std::vector<Interface> interfaces) : interfaces_(std::move(interfaces)) {}
    int v4_ = -1;
    int v6_ = -1;
    std::vector<Interface> interfaces_;
};

}  // namespace room::discovery::detail
