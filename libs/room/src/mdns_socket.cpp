#include "mdns_socket.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace room::discovery::detail {
namespace {

constexpr const char* kGroup = "224.0.0.251";

template <typename F>
void each_address(F f) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return;
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        if (it->ifa_addr && (it->ifa_flags & IFF_UP)) f(*it);
    }
    ::freeifaddrs(list);
}

void add_unique(std::vector<Interface>& out, const Interface& i) {
    if (std::none_of(out.begin(), out.end(), [&](const Interface& o) { return o.index == i.index; }))
        out.push_back(i);
}

// The first IPv4 address of an interface (the source of what we send on it).
in_addr ipv4_of(unsigned index) {
    in_addr found{};
    each_address([&](const ifaddrs& a) {
        if (a.ifa_addr->sa_family == AF_INET && ::if_nametoindex(a.ifa_name) == index && found.s_addr == 0)
            found = reinterpret_cast<const sockaddr_in*>(a.ifa_addr)->sin_addr;
    });
    return found;
}

std::string os_text(const char* what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

}  // namespace

std::vector<Interface> multicast_interfaces() {
    std::vector<Interface> out;
    each_address([&](const ifaddrs& a) {
        if (a.ifa_addr->sa_family != AF_INET || (a.ifa_flags & IFF_LOOPBACK) ||
            !(a.ifa_flags & IFF_MULTICAST))
            return;
        add_unique(
            out, {::if_nametoindex(a.ifa_name), reinterpret_cast<const sockaddr_in*>(a.ifa_addr)->sin_addr});
    });
    return out;
}

std::vector<Interface> interfaces_of(const std::vector<IpAddress>& addresses) {
    std::vector<Interface> out;
    each_address([&](const ifaddrs& a) {
        const int family = a.ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) return;
        IpAddress ip;
        ip.family = family;
        if (family == AF_INET) {
            std::memcpy(ip.bytes, &reinterpret_cast<const sockaddr_in*>(a.ifa_addr)->sin_addr, 4);
        } else {
            std::memcpy(ip.bytes, &reinterpret_cast<const sockaddr_in6*>(a.ifa_addr)->sin6_addr, 16);
        }
        if (std::find(addresses.begin(), addresses.end(), ip) == addresses.end()) return;
        const unsigned index = ::if_nametoindex(a.ifa_name);
        add_unique(out, {index, ipv4_of(index)});
    });
    return out;
}

std::expected<MdnsSocket, std::string> MdnsSocket::open(std::vector<Interface> interfaces) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(os_text("could not open a multicast DNS socket"));
    MdnsSocket socket(fd, std::move(interfaces));
    const int one = 1;
    const int ttl = 255;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0 ||
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &one, sizeof one) != 0)
        return std::unexpected(os_text("could not set up the multicast DNS socket"));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(kMdnsPort);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0)
        return std::unexpected(os_text("could not bind UDP port 5353"));
    bool joined = false;
    for (const Interface& i : socket.interfaces_) {
        ip_mreqn req{};
        ::inet_pton(AF_INET, kGroup, &req.imr_multiaddr);
        req.imr_ifindex = static_cast<int>(i.index);
        joined = ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) == 0 || joined;
    }
    if (!joined) return std::unexpected(std::string("no network interface can join the multicast DNS group"));
    return socket;
}

MdnsSocket::MdnsSocket(MdnsSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), interfaces_(std::move(other.interfaces_)) {}

MdnsSocket::~MdnsSocket() {
    if (fd_ >= 0) ::close(fd_);
}

void MdnsSocket::send_multicast(std::span<const std::uint8_t> packet) {
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(kMdnsPort);
    ::inet_pton(AF_INET, kGroup, &group.sin_addr);
    for (const Interface& i : interfaces_) {
        ip_mreqn req{};
        req.imr_ifindex = static_cast<int>(i.index);
        req.imr_address = i.address;
        if (::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &req, sizeof req) != 0) continue;
        send_to(packet, group);
    }
}

void MdnsSocket::send_to(std::span<const std::uint8_t> packet, const sockaddr_in& to) {
    (void)::sendto(fd_, packet.data(), packet.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                   sizeof to);
}

std::optional<std::size_t> MdnsSocket::receive(std::span<std::uint8_t> buffer, sockaddr_in& from,
                                               int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
    socklen_t len = sizeof from;
    const ssize_t n =
        ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    return static_cast<std::size_t>(n);
}

}  // namespace room::discovery::detail
