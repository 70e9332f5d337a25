// Recording records: the take being recorded, a finished recording's summary
// and one saved take of the recordings folder.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/choices.hpp"
#include "records/json_writer.hpp"

namespace api {

struct RecordingState {
    std::uint64_t started_at_ms = 0;
    Tracks tracks = Tracks::Both;
    std::vector<std::string> paths;

    void write(JsonWriter& w) const;
    std::string to_json() const;
    friend bool operator==(const RecordingState&, const RecordingState&) = default;
};

struct RecordingSummary {
    std::vector<std::string> paths;  // the original track's, then the processed one's
    double duration_sec = 0.0;
    std::uint64_t dropped_samples = 0;
    std::optional<std::string> error;

    void write(JsonWriter& w) const;
    std::string to_json() const;
    friend bool operator==(const RecordingSummary&, const RecordingSummary&) = default;
};

struct RecordingTake {
    std::string id;
    std::vector<std::string> paths;
    std::uint64_t bytes = 0;
    std::uint64_t modified_ms = 0;

    void write(JsonWriter& w) const;
    std::string to_json() const;
    friend bool operator==(const RecordingTake&, const RecordingTake&) = default;
};

// A list of texts as a JSON array.
void write_strings(JsonWriter& w, const std::vector<std::string>& texts);

}  // namespace api
