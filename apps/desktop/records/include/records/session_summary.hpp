// The "engine-stopped" payload and the answer of a stop: one session's
// length, frame times, counters, failure and the recording still open.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "records/json_writer.hpp"
#include "records/recordings.hpp"

namespace api {

struct SessionSummary {
    double duration_sec = 0.0;
    std::uint64_t frames = 0;
    double frame_p50_ms = 0.0;
    double frame_p99_ms = 0.0;
    std::uint64_t underruns = 0;
    std::uint64_t overruns = 0;
    std::uint64_t stalls = 0;
    std::optional<std::string> failure;
    std::optional<RecordingSummary> recording;

    // Zero numbers, no recording, the given failure.
    static SessionSummary empty(std::optional<std::string> failure) {
        SessionSummary s;
        s.failure = std::move(failure);
        return s;
    }

    void write(JsonWriter& w) const;
    std::string to_json() const;
    friend bool operator==(const SessionSummary&, const SessionSummary&) = default;
};

}  // namespace api
