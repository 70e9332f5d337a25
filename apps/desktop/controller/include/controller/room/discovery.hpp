// Listing the rooms announced on the local network: a multicast DNS browse
// for a while, then one record per room with a usable local address.
#pragma once
#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "records/rooms.hpp"
#include "room/discovery.hpp"

namespace roomctl {

// Blocks the caller for the whole duration.
std::expected<std::vector<api::FoundRoom>, std::string> discover_real(std::chrono::milliseconds duration);

// The records of resolved rooms: rooms without a local-network address are
// left out; sorted by name, then address, byte by byte.
std::vector<api::FoundRoom> found_rooms_from(const std::vector<room::discovery::FoundRoom>& rooms);

}  // namespace roomctl
