// Builds the room's status snapshot from the network thread's snapshot and
// events, the newest telemetry of the processing thread and a few facts of
// the room handle. Plain functions of their inputs and of the Ledger, the
// small memory (names, dropped-out members, event warnings, measurement
// marks) that the handle keeps between calls under its own lock.
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio_engine/room/status.hpp"
#include "audio_engine/room/telemetry.hpp"
#include "room/link.hpp"
#include "room/service.hpp"

namespace audio_engine::room::status_build {

using Instant = std::chrono::steady_clock::time_point;

struct Lost {
    std::string name;
    Instant at;
    std::uint8_t node = 0;
};

struct LossMark {
    std::optional<Instant> at;
    std::uint64_t received = 0;
    std::uint64_t missing = 0;
    float loss_percent = 0.0f;

    // The loss of a stream with these counters, measured at most once a second.
    float measure(Instant now, std::uint64_t received, std::uint64_t lost, std::uint64_t underruns);
};

struct Ledger {
    std::vector<Lost> lost;                              // timed-out members, kept 300 s
    std::vector<std::pair<Instant, std::string>> timed;  // event warnings, kept 120 s
    std::array<std::optional<std::string>, 8> names;     // last cleaned name per node id
    std::optional<std::pair<Instant, ::room::link::LinkStats>> rate_mark;
    std::array<LossMark, 8> loss_marks;
    std::map<std::string, Instant> first_seen;  // when each current warning appeared
    float tx_kbps = 0.0f, rx_kbps = 0.0f;

    // The warnings to show: event warnings and current ones, newest first, each text once.
    std::vector<std::string> warnings(Instant now, const std::vector<std::string>& current);
    // Advances the send and receive rates at most once a second.
    void measure_rates(Instant now, const ::room::link::LinkStats& stats);
};

struct HostFacts {
    std::string address;
    std::string code;
    std::string invite;
    std::string fingerprint;
    std::optional<std::string> route_error;
    std::string display_name;
    std::string room_name;
    std::optional<std::string> discovery_warning;
    std::uint8_t mode = 1;  // wire value
    bool closed = false;
    std::uint8_t discovery = 0;
};

struct MemberFacts {
    std::string host_address;
    std::string display_name;
    std::string room_name;
    std::uint8_t mode = 1;  // wire value
    bool closed = false;
};

// Printable characters only, trimmed; "Laptop {number}" when nothing is left.
std::string clean_name(std::string_view text, unsigned number);

RoomStatus host_status(Ledger& ledger, Instant now, const HostFacts& facts,
                       const ::room::service::HostNetSnapshot& snapshot,
                       const std::vector<::room::service::HostNetEvent>& events,
                       const std::optional<HostTelemetryRecord>& telemetry);

RoomStatus member_status(Ledger& ledger, Instant now, const MemberFacts& facts,
                         const ::room::service::MemberNetSnapshot& snapshot,
                         const std::optional<MemberTelemetryRecord>& telemetry);

}  // namespace audio_engine::room::status_build
