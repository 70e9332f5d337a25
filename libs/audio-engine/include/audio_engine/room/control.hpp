// The seam between the engine and the room library: build() turns a room
// configuration into a running room (the UDP link, identity, keys, cores,
// rings and converters, the network thread, the speaker route and the mDNS
// advertisement) and hands back the control side's RoomHandle and the
// processing thread's RoomDsp. build() runs on the launching thread before
// the processing thread exists; the handle's operations run on any control
// thread, each shared field behind its own lock.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "audio_engine/error.hpp"
#include "audio_engine/room/config.hpp"
#include "audio_engine/room/dsp.hpp"
#include "audio_engine/room/route_seam.hpp"
#include "audio_engine/room/status.hpp"
#include "audio_engine/room/status_build.hpp"
#include "room/discovery.hpp"
#include "room/runtime.hpp"
#include "room/secret.hpp"
#include "room/service.hpp"

namespace audio_engine::room {

namespace kind {
struct Host {
    std::string invite;
    SocketAddress bound;
    std::shared_ptr<::room::service::HostShared> shared;
    ::room::secret::RoomCode code;
    ::room::secret::Fingerprint fingerprint{};
};
struct Member {
    SocketAddress host;
    std::shared_ptr<::room::service::MemberShared> shared;
    std::uint8_t mode = 1;  // wire value announced by the host
};
}  // namespace kind
using Kind = std::variant<kind::Host, kind::Member>;

// The processing thread's telemetry as the control side sees it.
struct SnapBox {
    std::mutex mutex;
    dsp::SnapInbox inbox;
};

class RoomHandle {
public:
    RoomHandle(RoomEngineConfig config, std::string room_name, Kind kind) noexcept
        : config_(std::move(config)), room_name_(std::move(room_name)), kind_(std::move(kind)) {}
    RoomHandle(const RoomHandle&) = delete;
    RoomHandle& operator=(const RoomHandle&) = delete;
    ~RoomHandle() { close(); }

    // Stops everything the room started; idempotent.
    void close();
    RoomStatus status() const;
    std::expected<void, error::EngineError> set_mode(bool speaker_tiles);
    // Queues the member's removal for the host's network thread; it does
    // not wait for the member to drop out.
    std::expected<void, error::EngineError> remove_member(std::uint8_t node_id);

    const RoomEngineConfig& config() const { return config_; }
    const std::string& room_name() const { return room_name_; }
    bool is_host() const { return std::holds_alternative<kind::Host>(kind_); }
    bool closed() const { return closed_.load(std::memory_order_acquire); }
    std::uint8_t discovery() const { return discovery_; }

private:
    friend struct Builder;

    RoomEngineConfig config_;
    std::string room_name_;
    Kind kind_;
    std::optional<std::string> discovery_warning_;
    std::shared_ptr<dsp::DspShared> dsp_shared_;
    std::shared_ptr<SnapBox> snap_;
    mutable std::mutex net_mutex_;
    std::optional<::room::runtime::NetThread> net_;
    std::mutex announcer_mutex_;
    std::optional<::room::discovery::Announcer> announcer_;
    mutable std::mutex ledger_mutex_;
    mutable status_build::Ledger ledger_;
    mutable std::mutex route_mutex_;
    std::mutex mode_mutex_;  // one mode switch at a time: the canceller exchange has one producer
    std::unique_ptr<RouteControlPort> route_;  // hosts with a started route only
    std::uint8_t discovery_ = 0;               // 0 off, 1 advertised, 2 failed
    std::atomic<bool> closed_{false};
};

struct RoomParts {
    std::unique_ptr<RoomHandle> handle;
    std::unique_ptr<dsp::RoomDsp> dsp;
    bool wants_reference = false;  // a host that starts in singleAudio
};

namespace control {

// The start-up error for a failure of build with a fixed text.
error::EngineError startup(std::string_view text);

// The mDNS host name for a display name: "b-ro-pc.local." for "Büro PC".
std::string mdns_host_name(std::string_view display_name);

// The fingerprint as four groups of four hexadecimal digits.
std::string fingerprint_text(const ::room::secret::Fingerprint& fingerprint);

// `route` starts the speaker playback thread of a host (absent: no route);
// `dsp_finished` reports whether the processing thread has ended.
std::expected<RoomParts, error::EngineError> build(const RoomEngineConfig& config, std::uint64_t hop,
                                                   RouteStarter route, std::function<bool()> dsp_finished);

}  // namespace control

}  // namespace audio_engine::room
