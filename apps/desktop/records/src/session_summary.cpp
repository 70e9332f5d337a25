/*
 * Writes the figures of a session as one JSON object, with the recording's own object nested
 * inside it. The recording key is always present and holds null when there was none, so a reader
 * need not test for a missing key.
 */
#include "records/session_summary.hpp"

namespace api {

void SessionSummary::write(JsonWriter& w) const {
    w.begin_object();
    w.key("durationSec").number(duration_sec);
    w.key("frames").integer(frames);
    w.key("frameP50Ms").number(frame_p50_ms);
    w.key("frameP99Ms").number(frame_p99_ms);
    w.key("underruns").integer(underruns);
    w.key("overruns").integer(overruns);
    w.key("stalls").integer(stalls);
    w.key("failure").optional_string(failure);
    w.key("recording");
    if (recording) {
        recording->write(w);
    } else {
        w.null();
    }
    w.end_object();
}

std::string SessionSummary::to_json() const {
    JsonWriter w;
    write(w);
    return w.take();
}

}  // namespace api
