/*
 * Wraps a non-blocking UDP socket that can be bound solely to a local-network address, and
 * supplies the address helpers for it. UdpLink::bind checks the address before it opens a
 * descriptor, then hands back an object that owns the descriptor and closes it when destroyed.
 * recv and send_to work on that descriptor and keep traffic counts in stats_. The free functions
 * classify, compare and reduce addresses and support IPv4 and IPv6; other families count as
 * neither local nor equal.
 */
#include "room/link.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace room::link {
namespace {

constexpr const char* kNotLocal =
    "a room binds a specific local-network address, never a public or unspecified one";

// Both casts only reinterpret the storage, so the caller must have checked ss_family first.
const sockaddr_in& v4(const SocketAddress& a) { return reinterpret_cast<const sockaddr_in&>(a.storage); }
const sockaddr_in6& v6(const SocketAddress& a) { return reinterpret_cast<const sockaddr_in6&>(a.storage); }

socklen_t length_of(const SocketAddress& a) {
    return a.storage.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

error::Error io_error(int code, std::string text = {}) {
    return error::Network{std::error_code(code, std::system_category()), std::move(text)};
}

// Matches fe80::/10: the second byte may run from 0x80 to 0xbf, as just its top two bits are
// fixed.
bool is_link_local6(const in6_addr& a) { return a.s6_addr[0] == 0xfe && (a.s6_addr[1] & 0xc0) == 0x80; }

}  // namespace

bool is_local_network(const SocketAddress& address) {
    if (address.storage.ss_family == AF_INET) {
        const std::uint32_t ip = ntohl(v4(address).sin_addr.s_addr);
        const auto in = [ip](std::uint32_t net, int bits) {
            return (ip >> (32 - bits)) == (net >> (32 - bits));
        };
        return in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) || in(0x7F000000, 8) ||
               in(0xA9FE0000, 16);
    }
    if (address.storage.ss_family == AF_INET6) {
        const in6_addr& a = v6(address).sin6_addr;
        // Accepts link-local, unique local (fc00::/7, so a first byte of fc or fd) and loopback.
        // An IPv4 address mapped into IPv6 starts with a zero byte and is refused, even if the
        // inner address is private.
        return is_link_local6(a) || (a.s6_addr[0] & 0xfe) == 0xfc || IN6_IS_ADDR_LOOPBACK(&a);
    }
    return false;
}

// The same link-local address can exist on several interfaces, so without a scope id the system
// cannot tell which one is meant.
bool lacks_scope(const SocketAddress& address) {
    return address.storage.ss_family == AF_INET6 && is_link_local6(v6(address).sin6_addr) &&
           v6(address).sin6_scope_id == 0;
}

// Expects an IPv6 address; bind calls it after lacks_scope has confirmed that.
std::string missing_scope_text(const SocketAddress& address) {
    char ip[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &v6(address).sin6_addr, ip, sizeof ip);
    return fmt::format(
        "the link-local address {} does not say which network interface to use: add \"%interface\", "
        "as in [{}%eth0]:{}",
        ip, ip, ntohs(v6(address).sin6_port));
}

// Compares field by field, because the unused bytes of the storage may differ between equal
// endpoints.
bool same_endpoint(const SocketAddress& a, const SocketAddress& b) {
    if (a.storage.ss_family != b.storage.ss_family) return false;
    if (a.storage.ss_family == AF_INET)
        return v4(a).sin_port == v4(b).sin_port && v4(a).sin_addr.s_addr == v4(b).sin_addr.s_addr;
    if (a.storage.ss_family == AF_INET6)
        return v6(a).sin6_port == v6(b).sin6_port && v6(a).sin6_flowinfo == v6(b).sin6_flowinfo &&
               v6(a).sin6_scope_id == v6(b).sin6_scope_id &&
               std::memcmp(&v6(a).sin6_addr, &v6(b).sin6_addr, sizeof(in6_addr)) == 0;
    return false;
}

// Leaves out the port, so that all sockets of one host share a key. The family is part of it,
// which keeps a 4-byte IPv4 address apart from an IPv6 address with the same leading bytes.
IpKey ip_key(const SocketAddress& address) {
    IpKey key;
    key.family = static_cast<std::uint8_t>(address.storage.ss_family);
    if (address.storage.ss_family == AF_INET) {
        std::memcpy(key.bytes, &v4(address).sin_addr, 4);
    } else if (address.storage.ss_family == AF_INET6) {
        std::memcpy(key.bytes, &v6(address).sin6_addr, 16);
    }
    return key;
}

std::expected<UdpLink, error::Error> UdpLink::bind(const SocketAddress& address) {
    const bool unspecified =
        (address.storage.ss_family == AF_INET && v4(address).sin_addr.s_addr == 0) ||
        (address.storage.ss_family == AF_INET6 && IN6_IS_ADDR_UNSPECIFIED(&v6(address).sin6_addr));
    if (unspecified || !is_local_network(address)) return std::unexpected(io_error(EINVAL, kNotLocal));
    if (lacks_scope(address)) return std::unexpected(io_error(EINVAL, missing_scope_text(address)));
    const int fd = ::socket(address.storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(io_error(errno));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address.storage), length_of(address)) != 0) {
        // errno is saved first because close may overwrite it.
        const int err = errno;
        ::close(fd);
        return std::unexpected(io_error(err));
    }
    SocketAddress local;
    socklen_t len = sizeof local.storage;
    // Asks the system for the bound address, since binding to port 0 lets it choose the port.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local.storage), &len) != 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(io_error(err));
    }
    return UdpLink(fd, local);
}

// The source is left with -1, so its destructor does not close the descriptor that now belongs
// here.
UdpLink::UdpLink(UdpLink&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), local_(other.local_), stats_(other.stats_) {}

UdpLink& UdpLink::operator=(UdpLink&& other) noexcept {
    // Without this test, moving an object to itself would close its own socket.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        local_ = other.local_;
        stats_ = other.stats_;
    }
    return *this;
}

UdpLink::~UdpLink() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<Received> UdpLink::recv(std::span<std::uint8_t> buffer) {
    while (true) {
        Received got;
        // recvfrom overwrites len, so it is set afresh for every attempt.
        socklen_t len = sizeof got.source.storage;
        // MSG_TRUNC returns the full datagram size even if the buffer is smaller. A 1500-byte
        // datagram read into 1200 bytes adds 1500 to the statistics, but the reported length is
        // 1200.
        const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_TRUNC,
                                     reinterpret_cast<sockaddr*>(&got.source.storage), &len);
        if (n < 0) {
            // A refused earlier datagram shows up here as a reset; the next one may be fine.
            if (errno == ECONNREFUSED || errno == ECONNRESET || errno == EINTR) continue;
            // Also the normal result when nothing is waiting, as the socket does not block. An
            // empty datagram is different: it returns a value with length 0.
            return std::nullopt;
        }
        ++stats_.packets_received;
        stats_.bytes_received += static_cast<std::uint64_t>(n);
        got.length = std::min(static_cast<std::size_t>(n), buffer.size());
        return got;
    }
}

// A failed send, including one refused because the socket buffer is full, is counted and the
// datagram dropped; the caller is not told and nothing is retried.
void UdpLink::send_to(std::span<const std::uint8_t> datagram, const SocketAddress& to) {
    const ssize_t n = ::sendto(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&to.storage), length_of(to));
    if (n < 0) {
        ++stats_.send_errors;
        return;
    }
    ++stats_.packets_sent;
    stats_.bytes_sent += static_cast<std::uint64_t>(n);
}

}  // namespace room::link
