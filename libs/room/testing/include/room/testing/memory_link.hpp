// A room link in memory, for the tests of the room library and the room
// fuzzer: datagrams queued to arrive, and every datagram sent kept in order.
#pragma once
#include <algorithm>
#include <deque>
#include <vector>

#include "room/link.hpp"

namespace room::testing_link {

using secret::SocketAddress;

struct Datagram {
    std::vector<std::uint8_t> bytes;
    SocketAddress peer;
};

class MemoryLink final : public link::Link {
public:
    std::optional<link::Received> recv(std::span<std::uint8_t> buffer) override {
        if (inbox.empty()) return std::nullopt;
        Datagram d = std::move(inbox.front());
        inbox.pop_front();
        const std::size_t n = std::min(d.bytes.size(), buffer.size());
        std::copy_n(d.bytes.begin(), n, buffer.begin());
        return link::Received{n, d.peer};
    }
    void send_to(std::span<const std::uint8_t> datagram, const SocketAddress& to) override {
        sent.push_back({{datagram.begin(), datagram.end()}, to});
    }
    SocketAddress local_address() const override { return *SocketAddress::parse("127.0.0.1:47600"); }
    link::LinkStats stats() const override { return {}; }

    std::deque<Datagram> inbox;
    std::vector<Datagram> sent;
};

}  // namespace room::testing_link
