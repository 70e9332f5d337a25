/*
 * Writes recording records as JSON objects. Each write method adds one object to a writer the
 * caller supplies, so records can be nested, and each to_json wraps that in a fresh writer to
 * produce a standalone text. write_strings is the shared helper for lists of text.
 */
#include "records/recordings.hpp"

namespace api {

// Writes only the array, so inside an object the caller must write the key first. An empty list
// gives [] rather than null.
void write_strings(JsonWriter& w, const std::vector<std::string>& texts) {
    w.begin_array();
    for (const auto& text : texts) w.string(text);
    w.end_array();
}

void RecordingState::write(JsonWriter& w) const {
    w.begin_object();
    w.key("startedAtMs").integer(started_at_ms);
    w.key("tracks").string(to_text(tracks));
    w.key("paths");
    write_strings(w, paths);
    w.end_object();
}

void RecordingSummary::write(JsonWriter& w) const {
    w.begin_object();
    w.key("paths");
    write_strings(w, paths);
    // Written as floating point, so 12 seconds appears as 12.0; a duration that is not finite
    // appears as null.
    w.key("durationSec").number(duration_sec);
    w.key("droppedSamples").integer(dropped_samples);
    w.key("error").optional_string(error);
    w.end_object();
}

void RecordingTake::write(JsonWriter& w) const {
    w.begin_object();
    w.key("id").string(id);
    w.key("paths");
    write_strings(w, paths);
    // Goes through integer, so a large size keeps all its digits instead of being rounded as a
    // double.
    w.key("bytes").integer(bytes);
    w.key("modifiedMs").integer(modified_ms);
    w.end_object();
}

std::string RecordingState::to_json() const {
    JsonWriter w;
    write(w);
    return w.take();
}

std::string RecordingSummary::to_json() const {
    JsonWriter w;
    write(w);
    return w.take();
}

std::string RecordingTake::to_json() const {
    JsonWriter w;
    write(w);
    return w.take();
}

}  // namespace api
