// Finding rooms on the local network by multicast DNS service discovery:
// a host announces its room as an instance of "_vlmx-room._udp.local.",
// and browsers list the rooms that answer. The room code is never published.
// Both run a small responder of our own on UDP port 5353 (beside any system
// responder), each with its own thread; the calls come from control threads.
#pragma once
#include <netinet/in.h>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "room/error.hpp"

namespace room::discovery {

inline constexpr std::string_view kServiceType = "_vlmx-room._udp.local.";

// An IPv4 or IPv6 address as the responder publishes or resolves it.
struct IpAddress {
    int family = AF_INET;
    std::uint8_t bytes[16] = {};

    static std::optional<IpAddress> parse(std::string_view text);
    std::string to_string() const;
    friend bool operator==(const IpAddress& a, const IpAddress& b);
};

using TxtPairs = std::vector<std::pair<std::string, std::string>>;

struct RoomAdvert {
    std::string name;
    std::uint32_t room_id = 0;
    std::uint16_t port = 0;
    std::uint8_t mode = 1;
    std::uint8_t version = 1;
    std::uint8_t member_count = 0;

    TxtPairs to_txt() const;
    static std::expected<RoomAdvert, error::Error> from_txt(std::string_view instance_name,
                                                            std::uint16_t port, const TxtPairs& pairs);
};

struct FoundRoom {
    RoomAdvert advert;
    std::vector<IpAddress> addresses;
};

class Responder;  // the responder's socket and thread

class Announcer {
public:
    static std::expected<Announcer, error::Error> start(const RoomAdvert& advert, std::string_view host_name,
                                                        const std::vector<IpAddress>& addresses);
    // Withdraws the instance (goodbye packets) and shuts the responder down;
    // returns within about a second.
    static void stop(Announcer announcer);

    // The instance's full name as registered ("Lab._vlmx-room._udp.local.").
    const std::string& full_name() const { return full_name_; }
    // The name in use now: another room of the same name on the network
    // makes the responder rename ours ("Lab (2)").
    std::string published_name() const;

    Announcer(Announcer&&) noexcept;
    Announcer& operator=(Announcer&&) noexcept;
    ~Announcer();

private:
    Announcer() = default;
    std::string full_name_;
    std::unique_ptr<Responder> responder_;
};

class Browser {
public:
    static std::expected<Browser, error::Error> start();
    // The rooms resolved within `duration`, at most one per room id (the latest).
    std::vector<FoundRoom> collect(std::chrono::milliseconds duration) const;
    static void stop(Browser browser);

    Browser(Browser&&) noexcept;
    Browser& operator=(Browser&&) noexcept;
    ~Browser();

private:
    Browser() = default;
    std::unique_ptr<Responder> responder_;
};

}  // namespace room::discovery
