// The UDP socket of a multicast DNS responder: port 5353 shared with any
// other responder on the machine, the 224.0.0.251 group joined on chosen
// interfaces, packets sent to the group on each of them.
#pragma once
#include <netinet/in.h>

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
    in_addr address{};
};

// Every IPv4 interface that is up and can multicast, loopback excepted.
std::vector<Interface> multicast_interfaces();
// The interfaces that carry one of these addresses (IPv4 or IPv6).
std::vector<Interface> interfaces_of(const std::vector<IpAddress>& addresses);

class MdnsSocket {
public:
    static std::expected<MdnsSocket, std::string> open(std::vector<Interface> interfaces);

    MdnsSocket(MdnsSocket&& other) noexcept;
    MdnsSocket& operator=(MdnsSocket&&) = delete;
    ~MdnsSocket();

    // To the group on every interface of the socket.
    void send_multicast(std::span<const std::uint8_t> packet);
    void send_to(std::span<const std::uint8_t> packet, const sockaddr_in& to);
    // Waits at most `timeout_ms` for one datagram.
    std::optional<std::size_t> receive(std::span<std::uint8_t> buffer, sockaddr_in& from, int timeout_ms);

private:
    MdnsSocket(int fd, std::vector<Interface> interfaces) : fd_(fd), interfaces_(std::move(interfaces)) {}
    int fd_ = -1;
    std::vector<Interface> interfaces_;
};

}  // namespace room::discovery::detail
