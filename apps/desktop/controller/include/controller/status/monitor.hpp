// The status thread's own state: whether a window is visible, the session it
// follows (by start generation) and what it keeps about that session. Owned
// by "vlmx-status" alone, never shared.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "controller/core/clock.hpp"
#include "controller/devices/miclevel.hpp"
#include "controller/governor/callapp.hpp"

namespace status {

// Reset whenever the followed session changes, processing stops or the
// engine fails.
struct SessionTrack {
    bool visibility_changed = false;
    float peak_in = 0.0f;  // the largest peaks since the last live event
    float peak_out = 0.0f;
    bool recovering = false;
    bool host_remembered = false;  // a member's host address, once per session
    bool mic_notified = false;
    bool call_notified = false;
    miclevel::MicLevelTracker mic;
    callapp::CallAppDetector call;
    std::optional<controller::Clock::time_point> origin;  // of the trackers' clock
    std::optional<bool> own_present;
    controller::Clock::time_point own_present_at{};
    std::optional<controller::Clock::time_point> last_perf;
    std::optional<controller::Clock::time_point> last_live;
    std::optional<std::string> last_room_line;  // of the last live event
};

struct Monitor {
    explicit Monitor(controller::Clock::time_point start) : last_question(start), last_reread(start) {}

    // Forgets the followed session.
    void reset_session() {
        track = SessionTrack{};
        followed = 0;
    }

    bool visible = true;
    controller::Clock::time_point last_question;
    std::uint64_t followed = 0;  // start generation; 0 when none
    SessionTrack track;
    controller::Clock::time_point last_reread;
};

// The sentence shown when the engine stops by itself with `failure`.
std::string engine_failure_text(const std::string& failure);

}  // namespace status
