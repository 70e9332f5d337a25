/*
 * Opens, feeds and reads the UDP sockets of a multicast DNS responder, one per IP family, shared
 * by the chosen network interfaces. The Interface records come from two lookups that walk the
 * system's address list and merge its entries by interface index. MdnsSocket::open takes such a
 * list, binds a socket for each family in use and joins the group on the matching interfaces. The
 * object keeps the list, because send_multicast walks it again to send one copy per interface and
 * family. Either socket may be absent, marked by -1, and sending and receiving then skip it.
 */
#include "mdns_socket.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace room::discovery::detail {
namespace {

constexpr const char* kGroup4 = "224.0.0.251";
constexpr const char* kGroup6 = "ff02::fb";

// Calls `f` for each address entry of an interface that is up. An entry can come without an
// address, so the null check is what lets callers read the family directly. If the list cannot be
// read, `f` is never called and the callers return an empty result. The entries are freed before
// the return, so `f` must copy what it wants to keep.
template <typename F>
void each_address(F f) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return;
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        if (it->ifa_addr && (it->ifa_flags & IFF_UP)) f(*it);
    }
    ::freeifaddrs(list);
}

// The interface of an address entry, merged into `out` with what it has.
void note(std::vector<Interface>& out, const ifaddrs& a) {
    const unsigned index = ::if_nametoindex(a.ifa_name);
    auto it = std::find_if(out.begin(), out.end(), [&](const Interface& i) { return i.index == index; });
    // The system lists one entry per address, so an interface with two IPv4 addresses and one IPv6
    // address arrives here three times. The first entry adds the record, the other two find it by
    // index, and `address` stays the first IPv4 one.
    if (it == out.end()) it = out.insert(out.end(), Interface{index, {}, false, false});
    if (a.ifa_addr->sa_family == AF_INET && !it->ipv4) {
        it->ipv4 = true;
        it->address = reinterpret_cast<const sockaddr_in*>(a.ifa_addr)->sin_addr;
    }
    if (a.ifa_addr->sa_family == AF_INET6) it->ipv6 = true;
}

bool is_ip(const ifaddrs& a) { return a.ifa_addr->sa_family == AF_INET || a.ifa_addr->sa_family == AF_INET6; }

std::string os_text(const char* what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// A socket of one family bound to port 5353 beside other responders.
std::expected<int, std::string> bound_socket(int family) {
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(os_text("could not open a multicast DNS socket"));
    const int one = 1;
    // Both options must be set before bind, or a port that another responder already holds would
    // be refused. Once one call fails, `ok` skips the remaining ones.
    bool ok = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
              ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) == 0;
    sockaddr_storage any{};
    socklen_t len = 0;
    if (family == AF_INET) {
        // Multicast leaves with a TTL of 1 by default, while multicast DNS uses 255. Looping our
        // packets back lets other programs on this machine hear them.
        const int ttl = 255;
        ok = ok && ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) == 0 &&
             ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &one, sizeof one) == 0;
        auto& a = reinterpret_cast<sockaddr_in&>(any);
        a.sin_family = AF_INET;
        a.sin_port = htons(kMdnsPort);
        len = sizeof a;
    } else {
        const int hops = 255;
        // Without IPV6_V6ONLY this socket could also cover IPv4 on the same port and clash with
        // the separate IPv4 socket.
        ok = ok && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) == 0 &&
             ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops) == 0 &&
             ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &one, sizeof one) == 0;
        auto& a = reinterpret_cast<sockaddr_in6&>(any);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(kMdnsPort);
        len = sizeof a;
    }
    if (!ok) {
        ::close(fd);
        return std::unexpected(os_text("could not set up the multicast DNS socket"));
    }
    // The address part was left zero, which is the wildcard: the socket takes port 5353 on every
    // local address, and join picks the interfaces.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), len) != 0) {
        ::close(fd);
        return std::unexpected(os_text("could not bind UDP port 5353"));
    }
    return fd;
}

bool join(int fd, int family, const Interface& i) {
    if (family == AF_INET) {
        ip_mreqn req{};
        ::inet_pton(AF_INET, kGroup4, &req.imr_multiaddr);
        // Membership is per interface. The index names it, so the request needs no local address.
        req.imr_ifindex = static_cast<int>(i.index);
        return ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) == 0;
    }
    ipv6_mreq req{};
    ::inet_pton(AF_INET6, kGroup6, &req.ipv6mr_multiaddr);
    req.ipv6mr_interface = i.index;
    return ::setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &req, sizeof req) == 0;
}

// A socket of `family` that joined the group on every interface of that family, or -1.
int open_family(int family, const std::vector<Interface>& interfaces, std::string& error) {
    const bool wanted = std::any_of(interfaces.begin(), interfaces.end(),
                                    [&](const Interface& i) { return family == AF_INET ? i.ipv4 : i.ipv6; });
    // Here -1 means the family is not needed, and `error` stays as it was; the failures below
    // return -1 too but fill it in.
    if (!wanted) return -1;
    auto fd = bound_socket(family);
    if (!fd) {
        error = fd.error();
        return -1;
    }
    bool joined = false;
    // join stands before `|| joined` on purpose: the other way round, the first success would
    // short-circuit the rest and leave the later interfaces outside the group. One success is
    // enough to keep the socket.
    for (const Interface& i : interfaces)
        if (family == AF_INET ? i.ipv4 : i.ipv6) joined = join(*fd, family, i) || joined;
    if (!joined) {
        ::close(*fd);
        error = "no network interface can join the multicast DNS group";
        return -1;
    }
    return *fd;
}

}  // namespace

std::vector<Interface> multicast_interfaces() {
    std::vector<Interface> out;
    each_address([&](const ifaddrs& a) {
        if (is_ip(a) && !(a.ifa_flags & IFF_LOOPBACK) && (a.ifa_flags & IFF_MULTICAST)) note(out, a);
    });
    return out;
}

std::vector<Interface> interfaces_of(const std::vector<IpAddress>& addresses) {
    std::vector<unsigned> chosen;
    each_address([&](const ifaddrs& a) {
        // The list also holds entries of other families, such as link-layer ones, whose addresses
        // must not be read as IP.
        if (!is_ip(a)) return;
        IpAddress ip;
        ip.family = a.ifa_addr->sa_family;
        if (ip.family == AF_INET) {
            std::memcpy(ip.bytes, &reinterpret_cast<const sockaddr_in*>(a.ifa_addr)->sin_addr, 4);
        } else {
            std::memcpy(ip.bytes, &reinterpret_cast<const sockaddr_in6*>(a.ifa_addr)->sin6_addr, 16);
        }
        if (std::find(addresses.begin(), addresses.end(), ip) != addresses.end())
            chosen.push_back(::if_nametoindex(a.ifa_name));
    });
    // Each chosen interface with everything it has, so both families serve it.
    std::vector<Interface> out;
    // A second walk is needed because the first match may be only one of an interface's addresses:
    // chosen by its IPv4 address, it still gets its IPv6 flag here. An index that occurs twice in
    // `chosen` does no harm, since note merges by index.
    each_address([&](const ifaddrs& a) {
        if (is_ip(a) && std::find(chosen.begin(), chosen.end(), ::if_nametoindex(a.ifa_name)) != chosen.end())
            note(out, a);
    });
    return out;
}

// The port in host byte order. Any family other than IPv6 is read as IPv4.
std::uint16_t port_of(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

std::expected<MdnsSocket, std::string> MdnsSocket::open(std::vector<Interface> interfaces) {
    MdnsSocket socket(std::move(interfaces));
    std::string error = "no network interface can join the multicast DNS group";
    // One failed family is tolerated and its message dropped. If both fail, the IPv6 message
    // replaces the IPv4 one, and the preset text remains when no interface has either family.
    socket.v4_ = open_family(AF_INET, socket.interfaces_, error);
    socket.v6_ = open_family(AF_INET6, socket.interfaces_, error);
    if (socket.v4_ < 0 && socket.v6_ < 0) return std::unexpected(error);
    return socket;
}

// The source is left with -1 in both places, so its destructor does not close descriptors that now
// belong to the new object.
MdnsSocket::MdnsSocket(MdnsSocket&& other) noexcept
    : v4_(std::exchange(other.v4_, -1)),
      v6_(std::exchange(other.v6_, -1)),
      interfaces_(std::move(other.interfaces_)) {}

MdnsSocket::~MdnsSocket() {
    if (v4_ >= 0) ::close(v4_);
    if (v6_ >= 0) ::close(v6_);
}

void MdnsSocket::send_multicast(std::span<const std::uint8_t> packet) {
    for (const Interface& i : interfaces_) {
        if (v4_ >= 0 && i.ipv4) {
            ip_mreqn req{};
            req.imr_ifindex = static_cast<int>(i.index);
            req.imr_address = i.address;
            sockaddr_storage group{};
            auto& g = reinterpret_cast<sockaddr_in&>(group);
            g.sin_family = AF_INET;
            g.sin_port = htons(kMdnsPort);
            ::inet_pton(AF_INET, kGroup4, &g.sin_addr);
            // The outgoing interface is a setting of the socket, not of the packet, so it must be
            // set just before each send. If that fails, the copy is skipped rather than sent
            // through the previous interface.
            if (::setsockopt(v4_, IPPROTO_IP, IP_MULTICAST_IF, &req, sizeof req) == 0) send_to(packet, group);
        }
        if (v6_ >= 0 && i.ipv6) {
            const unsigned index = i.index;
            sockaddr_storage group{};
            auto& g = reinterpret_cast<sockaddr_in6&>(group);
            g.sin6_family = AF_INET6;
            g.sin6_port = htons(kMdnsPort);
            // The IPv6 group is link-local, so the address alone does not say which link is meant.
            g.sin6_scope_id = index;
            ::inet_pton(AF_INET6, kGroup6, &g.sin6_addr);
            if (::setsockopt(v6_, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index) == 0)
                send_to(packet, group);
        }
    }
}

void MdnsSocket::send_to(std::span<const std::uint8_t> packet, const sockaddr_storage& to) {
    const bool v6 = to.ss_family == AF_INET6;
    const int fd = v6 ? v6_ : v4_;
    // No socket for this family means the packet is dropped silently, as is a failed sendto below:
    // the caller gets no result.
    if (fd < 0) return;
    (void)::sendto(fd, packet.data(), packet.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                   v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
}

std::optional<std::size_t> MdnsSocket::receive(std::span<std::uint8_t> buffer, sockaddr_storage& from,
                                               int timeout_ms) {
    pollfd p[2] = {{v4_, POLLIN, 0}, {v6_, POLLIN, 0}};  // a negative descriptor is skipped
    // A timeout and a failed or interrupted poll look the same to the caller. A negative
    // `timeout_ms` waits without limit, as poll defines it.
    if (::poll(p, 2, timeout_ms) <= 0) return std::nullopt;
    for (const pollfd& one : p) {
        if (one.fd < 0 || !(one.revents & POLLIN)) continue;
        socklen_t len = sizeof from;
        const ssize_t n =
            ::recvfrom(one.fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        // At most one datagram per call: if both sockets are ready, IPv4 is returned and the IPv6
        // one waits for the next call. An empty datagram gives 0, not nullopt, and one longer than
        // `buffer` is cut to fit.
        if (n >= 0) return static_cast<std::size_t>(n);
    }
    return std::nullopt;
}

}  // namespace room::discovery::detail
