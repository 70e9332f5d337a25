/*
 * Writes the engine's status event as one JSON object, together with the words for its noise
 * suppression and echo reference states. StatusEvent::write runs through its fields in order on a
 * single writer and passes that writer to the recording, echo and room records, which add their
 * objects in place. Every key is written on each call: optional parts give null and lists may be
 * empty. to_json wraps this for a standalone text.
 */
#include "records/status_event.hpp"

namespace api {

std::string_view to_text(NsStatus status) {
    switch (status) {
        case NsStatus::Unavailable:
            return "unavailable";
        case NsStatus::Bypassed:
            return "bypassed";
        case NsStatus::WarmingUp:
            return "warmingUp";
        case NsStatus::Active:
            return "active";
        case NsStatus::Degraded:
            return "degraded";
    }
    // A value outside the enum is reported as unavailable, so it never claims that suppression is
    // working.
    return "unavailable";
}

std::string_view to_text(EchoReference reference) {
    switch (reference) {
        case EchoReference::Idle:
            return "idle";
        case EchoReference::Starting:
            return "starting";
        case EchoReference::Active:
            return "active";
        case EchoReference::PermissionDenied:
            // Written with an underscore, unlike "warmingUp" above; the words are output text and
            // do not follow from the enumerator names.
            return "permission_denied";
        case EchoReference::Unsupported:
            return "unsupported";
        case EchoReference::Failed:
            return "failed";
    }
    return "idle";
}

// Writes the object under the echo key of StatusEvent. The fields are written whatever the enabled
// and available flags say, so a reader has to consult those flags itself.
void EchoStatusEvent::write(JsonWriter& w) const {
    w.begin_object();
    w.key("enabled").boolean(enabled);
    w.key("available").boolean(available);
    w.key("strength").number(strength);
    w.key("reference").string(to_text(reference));
    w.key("referenceDetail").string(reference_detail);
    w.key("referenceDevice").string(reference_device);
    w.key("referenceRateHz").integer(reference_rate_hz);
    w.key("referenceUnderruns").integer(reference_underruns);
    w.key("referenceResets").integer(reference_resets);
    w.key("referenceDriftPpm").number(reference_drift_ppm);
    w.key("referenceLagMs").number(reference_lag_ms);
    w.key("referenceSilent").boolean(reference_silent);
    w.key("latencyMs").number(latency_ms);
    w.key("erleDb").number(erle_db);
    // Written even when delay_found is false, so the number has to be read together with the
    // delayFound flag that follows it.
    w.key("delayMs").number(delay_ms);
    w.key("delayFound").boolean(delay_found);
    w.key("doubleTalk").boolean(double_talk);
    w.key("converged").boolean(converged);
    w.key("signalActive").boolean(signal_active);
    w.end_object();
}

void StatusEvent::write(JsonWriter& w) const {
    w.begin_object();
    w.key("state").string(to_text(state));
    w.key("failure").optional_string(failure);
    // Like the other decibel values, this goes through number: -20 is written as -20.0, and a
    // value that is not finite as null.
    w.key("inputPeakDb").number(input_peak_db);
    w.key("outputPeakDb").number(output_peak_db);
    w.key("rawInputPeakDb").number(raw_input_peak_db);
    w.key("inputSpeechRmsDb").number(input_speech_rms_db);
    w.key("agcGainDb").number(agc_gain_db);
    w.key("limiterGainReductionDb").number(limiter_gain_reduction_db);
    w.key("micLevelWarning").string(to_text(mic_level_warning));
    w.key("callAppProblem").string(to_text(call_app_problem));
    w.key("speechActive").boolean(speech_active);
    w.key("nsStatus").string(to_text(ns_status));
    w.key("nsErrors").integer(ns_errors);
    w.key("model").optional_string(model);
    w.key("voiceGainReductionDb").number(voice_gain_reduction_db);
    w.key("latencyMs").number(latency_ms);
    w.key("latencyParts").begin_array();
    for (const auto& part : latency_parts) {
        // Each call returns the writer, so one chain builds a whole element. end_object leaves the
        // comma flag set, so the next begin_object adds the separator: parts of 1 and 2 ms give
        // "ms":1.0},{ and then "ms":2.0}.
        w.begin_object().key("label").string(part.label).key("ms").number(part.ms).end_object();
    }
    w.end_array();
    w.key("frameP50Ms").number(frame_p50_ms);
    w.key("frameP99Ms").number(frame_p99_ms);
    w.key("realTimeFactor").number(real_time_factor);
    w.key("cpuPercent").number(cpu_percent);
    w.key("memoryMb").optional_number(memory_mb);
    w.key("underruns").integer(underruns);
    w.key("overruns").integer(overruns);
    w.key("stalls").integer(stalls);
    w.key("driftPpm").number(drift_ppm);
    w.key("warnings");
    write_strings(w, warnings);
    w.key("masterMuted").boolean(master_muted);
    w.key("recording");
    if (recording) {
        recording->write(w);
    } else {
        w.null();
    }
    w.key("realtimePriority");
    // Three outcomes are possible: true, false, or null when no answer is held. The test asks only
    // whether a value is present, and the dereference in the call is what reads it.
    if (realtime_priority) {
        w.boolean(*realtime_priority);
    } else {
        w.null();
    }
    w.key("recovery");
    // Unlike the recording and the room, this part has no write call of its own, so its object is
    // opened and closed here. The closing call must stay inside the branch, or the null case would
    // end the outer object early.
    if (recovery) {
        w.begin_object();
        w.key("sinceMs").integer(recovery->since_ms);
        w.key("attempts").integer(recovery->attempts);
        w.key("device").string(recovery->device);
        w.key("fallbackUsed").boolean(recovery->fallback_used);
        w.end_object();
    } else {
        w.null();
    }
    // A plain count with its own key, written whether or not the recovery object above is null.
    w.key("recoveries").integer(recoveries);
    w.key("echo");
    // Always an object: echo is a plain member, so there is no null case to handle.
    echo.write(w);
    w.key("room");
    if (room) {
        room->write(w);
    } else {
        w.null();
    }
    w.end_object();
}

std::string StatusEvent::to_json() const {
    JsonWriter w;
    write(w);
    return w.take();
}

}  // namespace api
