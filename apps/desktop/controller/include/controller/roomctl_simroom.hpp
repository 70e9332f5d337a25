// The room of a simulated controller. The engine of this build carries no
// room of its own, so a simulated run keeps the room here: a host gets a
// fresh room code and invite link on the loopback address, a member joins
// one of the two simulated rooms. The raw-microphone poller feeds its flag.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "api/rooms.hpp"
#include "controller/controller_state.hpp"
#include "controller/roomctl_rawmic.hpp"
#include "room/secret.hpp"

namespace roomctl {

class SimulatedRoom {
public:
    // A host's room with its code: the code and invite exist from the start.
    static std::unique_ptr<SimulatedRoom> host(const controller::RoomBrief& brief,
                                               const room::secret::RoomCode& code, RawMicSource raw_mic);
    // A member of the simulated room at `host_address`; another address
    // stays connecting, as nobody answers there.
    static std::unique_ptr<SimulatedRoom> member(const controller::RoomBrief& brief, std::string host_address,
                                                 RawMicSource raw_mic);

    api::RoomStatus status() const;
    api::RoomRole role() const { return status_.role; }
    bool has_member(std::uint32_t id) const;
    void remove_member(std::uint32_t id);
    void set_mode(api::RoomMode mode) { status_.mode = mode; }

private:
    SimulatedRoom(api::RoomStatus status, RawMicSource raw_mic);

    api::RoomStatus status_;
    std::shared_ptr<std::atomic<bool>> raw_mic_busy_ = std::make_shared<std::atomic<bool>>(false);
    RawMicPoller poller_;
};

}  // namespace roomctl
