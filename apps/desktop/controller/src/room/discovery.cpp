/*
 * Turns the rooms heard on the network into the sorted list offered to the user. discover_real
 * starts a browser, collects for the given time, stops it and passes the raw finds to
 * found_rooms_from. That step drops rooms without a usable local address and converts the rest; no
 * state is kept between calls.
 */
#include "controller/room/discovery.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

namespace roomctl {

namespace {

// Expects at least two bytes, most significant first. The 0xF0 mask covers 172.16 to 172.31:
// 172.20 gives 20 & 0xF0 = 16 and passes, 172.32 gives 32 and fails.
bool lan_v4(const std::uint8_t* b) {
    return b[0] == 10 || b[0] == 127 || (b[0] == 172 && (b[1] & 0xF0) == 16) ||
           (b[0] == 192 && b[1] == 168) || (b[0] == 169 && b[1] == 254);
}

// Accepts link-local fe80::/10, unique local fc00::/7 and ::1.
bool local_v6(const std::uint8_t* b) {
    const bool loopback = std::all_of(b, b + 15, [](std::uint8_t x) { return x == 0; }) && b[15] == 1;
    return (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) || (b[0] & 0xFE) == 0xFC || loopback;
}

// The first IPv4 address decides when there is one; otherwise the first address.
std::optional<std::string> usable_address(const room::discovery::FoundRoom& room) {
    const auto& addresses = room.addresses;
    const auto v4 =
        std::find_if(addresses.begin(), addresses.end(), [](const auto& a) { return a.family == AF_INET; });
    if (v4 != addresses.end()) {
        // A public IPv4 address drops the room, even if a local address follows it.
        if (!lan_v4(v4->bytes)) return std::nullopt;
        return fmt::format("{}:{}", v4->to_string(), room.advert.port);
    }
    if (addresses.empty() || addresses.front().family != AF_INET6 || !local_v6(addresses.front().bytes))
        return std::nullopt;
    // The brackets keep the colons of the address apart from the one before the port.
    return fmt::format("[{}]:{}", addresses.front().to_string(), room.advert.port);
}

}  // namespace

std::vector<api::FoundRoom> found_rooms_from(const std::vector<room::discovery::FoundRoom>& rooms) {
    std::vector<api::FoundRoom> out;
    for (const auto& room : rooms) {
        auto address = usable_address(room);
        if (!address) continue;
        out.push_back({room.advert.name, std::move(*address),
                       room.advert.mode == 1 ? api::RoomMode::SingleAudio : api::RoomMode::SpeakerTiles,
                       room.advert.member_count, room.advert.room_id});
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        if (a.name != b.name) return a.name < b.name;
        return a.address < b.address;
    });
    return out;
}

std::expected<std::vector<api::FoundRoom>, std::string> discover_real(std::chrono::milliseconds duration) {
    auto browser = room::discovery::Browser::start();
    if (!browser)
        return std::unexpected(
            "Could not search for rooms on this network (multicast is not available). Enter the host's "
            "address "
            "instead.");
    auto found = browser->collect(duration);
    room::discovery::Browser::stop(std::move(*browser));
    return found_rooms_from(found);
}

}  // namespace roomctl
