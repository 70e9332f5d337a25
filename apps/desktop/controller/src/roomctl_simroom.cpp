/*
 * Plays a room from prepared data without opening a connection. The host and member factories
 * extend starting_status with fixed values and pass the result to the constructor, which also
 * starts the microphone poller. Later only remove_member changes the stored status; status() adds
 * the poller's flag to a copy.
 */
#include "controller/roomctl_simroom.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "controller/roomctl.hpp"
#include "room/secret.hpp"

namespace roomctl {

namespace {

constexpr std::string_view kHostAddress = "127.0.0.1:47600";
constexpr std::uint32_t kHostRoomId = 0x5a1e00ff;

api::RoomMember row(std::uint32_t id, std::string name, bool self, bool host) {
    api::RoomMember m;
    m.id = id;
    m.name = std::move(name);
    m.is_self = self;
    m.is_host = host;
    m.connected = true;
    m.level_db = -45.0;
    m.noise_floor_db = -70.0;
    return m;
}

}  // namespace

// The poller shares raw_mic_busy_, which must therefore be declared before poller_ and already
// hold its flag when the poller starts. The source is asked once a second with own_builtin false.
SimulatedRoom::SimulatedRoom(api::RoomStatus status, RawMicSource raw_mic)
    : status_(std::move(status)),
      poller_(
          RawMicPoller::start(raw_mic_busy_, std::move(raw_mic), false, std::chrono::milliseconds(1000))) {}

std::unique_ptr<SimulatedRoom> SimulatedRoom::host(const controller::RoomBrief& brief,
                                                   const room::secret::RoomCode& code, RawMicSource raw_mic) {
    auto s = starting_status(brief);
    s.state = api::RoomLinkState::Active;
    s.node_id = 0;
    s.code = code.display();
    s.host_address = std::string(kHostAddress);
    room::secret::Invite invite;
    invite.code = std::string(code.symbols());
    // The result is used without a check, so kHostAddress must stay an address that parses.
    invite.host = *room::secret::SocketAddress::parse(kHostAddress);
    invite.room_id = kHostRoomId;
    // A stand-in for the host key's fingerprint: the simulated room has no key.
    std::array<std::uint8_t, 32> key{};
    // The symbols must fit in the 32 bytes; the rest stay zero. The same code gives the same
    // fingerprint each time.
    const auto symbols = code.symbols();
    std::copy(symbols.begin(), symbols.end(), key.begin());
    invite.fingerprint = room::secret::fingerprint_of(key);
    std::string fingerprint;
    for (const std::uint8_t b : *invite.fingerprint) fingerprint += fmt::format("{:02x}", b);
    s.fingerprint = fingerprint;
    s.invite = invite.to_uri();
    // The brief must have the Host role, otherwise the member list is empty here.
    s.members.front().level_db = -45.0;
    s.members.front().noise_floor_db = -70.0;
    return std::unique_ptr<SimulatedRoom>(new SimulatedRoom(std::move(s), std::move(raw_mic)));
}

// The address must equal one from simulated_rooms, character by character. Any other leaves the
// room in Connecting with no members.
std::unique_ptr<SimulatedRoom> SimulatedRoom::member(const controller::RoomBrief& brief,
                                                     std::string host_address, RawMicSource raw_mic) {
    auto s = starting_status(brief);
    s.host_address = host_address;
    const auto rooms = simulated_rooms();
    const auto found =
        std::find_if(rooms.begin(), rooms.end(), [&](const auto& r) { return r.address == host_address; });
    if (found == rooms.end()) {
        s.state = api::RoomLinkState::Connecting;
    } else {
        s.state = api::RoomLinkState::Active;
        s.room_name = found->name;
        s.mode = found->mode;
        s.node_id = 1;
        s.members.push_back(row(0, found->name, false, true));
        s.members.push_back(row(1, brief.display_name, true, false));
        // Ids 0 and 1 are already used by the host and this computer. A room of 4 adds ids 2 and
        // 3; a room of 2 adds none.
        for (std::uint32_t id = 2; id < found->members; ++id)
            s.members.push_back(row(id, "Laptop " + std::to_string(id), false, false));
    }
    return std::unique_ptr<SimulatedRoom>(new SimulatedRoom(std::move(s), std::move(raw_mic)));
}

// The flag is loaded once, so the room's value and that of the own row agree within one status.
api::RoomStatus SimulatedRoom::status() const {
    auto s = status_;
    s.raw_mic_busy = raw_mic_busy_->load();
    for (auto& m : s.members)
        if (m.is_self) m.raw_mic_busy = s.raw_mic_busy;
    return s;
}

// The host's row does not count, so id 0 gives false.
bool SimulatedRoom::has_member(std::uint32_t id) const {
    return std::any_of(status_.members.begin(), status_.members.end(),
                       [&](const auto& m) { return m.id == id && !m.is_host; });
}

// An unknown id or the host's id changes nothing.
void SimulatedRoom::remove_member(std::uint32_t id) {
    std::erase_if(status_.members, [&](const auto& m) { return m.id == id && !m.is_host; });
}

}  // namespace roomctl
