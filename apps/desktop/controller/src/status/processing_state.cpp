/*
 * Works out what to show about processing from the chosen mode, a known problem, the reader's
 * activity and the engine's state number. ProcessingState::make is the way in: phase_of first
 * picks a phase, then status_line puts that phase into words for the same mode, so the stored
 * parts agree. Nothing is remembered between calls, so a new state must be made whenever an input
 * changes.
 */
#include "controller/status/processing_state.hpp"

#include <fmt/format.h>

namespace processing {

namespace {

// Any other number is handled like kStopped, except that it does not trigger the check for
// info.problem in phase_of.
constexpr std::uint8_t kStopped = 0, kStarting = 1, kRunning = 2, kFailed = 3;

std::string_view label(ProcessingMode mode) {
    switch (mode) {
        case ProcessingMode::Automatic:
            return "Only during calls";
        case ProcessingMode::AlwaysOn:
            return "Always";
        case ProcessingMode::Off:
            return "Off";
    }
    return "Off";
}

}  // namespace

ProcessingPhase phase_of(const ProcessingInfo& info, std::uint8_t state) {
    using P = ProcessingPhase;
    if (info.mode == ProcessingMode::Off) return P::Off;
    // A recorded problem counts only while the engine is stopped or failed; one that is starting
    // or running shows its own phase instead.
    if (info.problem && (state == kStopped || state == kFailed)) return P::Problem;
    if (info.mode == ProcessingMode::AlwaysOn) {
        if (state == kStarting) return P::Waking;
        if (state == kRunning) return P::On;
        // In this mode the engine has no call to wait for, so being stopped is itself a problem.
        return P::Problem;
    }
    if (state == kStarting) return P::Waking;
    if (state == kFailed) return P::Problem;
    if (state == kRunning) {
        switch (info.reader_active) {
            case ReaderActive::No:
                return P::Ending;
            case ReaderActive::Yes:
                return P::InCall;
            case ReaderActive::Unknown:
                return P::On;
        }
    }
    // Here the engine is stopped in automatic mode. An active reader means a start is expected, so
    // the phase is already Waking, and unknown activity is a Problem because no call could wake
    // it.
    switch (info.reader_active) {
        case ReaderActive::No:
            return P::Sleeping;
        case ReaderActive::Yes:
            return P::Waking;
        case ReaderActive::Unknown:
            return P::Problem;
    }
    return P::Problem;
}

std::string status_line(ProcessingMode mode, ProcessingPhase phase) {
    const auto l = label(mode);
    switch (phase) {
        case ProcessingPhase::Off:
            return "Off";
        case ProcessingPhase::Sleeping:
            return fmt::format("{} \u00b7 waiting for a call", l);
        case ProcessingPhase::Waking:
            return fmt::format("{} \u00b7 starting", l);
        case ProcessingPhase::InCall:
            return fmt::format("{} \u00b7 in a call", l);
        case ProcessingPhase::Ending:
            return fmt::format("{} \u00b7 call ended, stopping soon", l);
        case ProcessingPhase::On:
            // In automatic mode phase_of gives On only when the reader's activity is unknown,
            // hence the remark about calls.
            return mode == ProcessingMode::AlwaysOn
                       ? fmt::format("{} \u00b7 running", l)
                       : fmt::format("{} \u00b7 on (cannot detect calls here)", l);
        case ProcessingPhase::Problem:
            return fmt::format("{} \u00b7 not running", l);
    }
    return "Off";
}

ProcessingState ProcessingState::make(const ProcessingInfo& info, std::uint8_t engine_state) {
    ProcessingState s;
    s.info = info;
    s.phase = phase_of(info, engine_state);
    // The qualified name is needed because the member status_line hides the free function inside
    // this class.
    s.status_line = processing::status_line(info.mode, s.phase);
    s.on = info.mode != ProcessingMode::Off;
    return s;
}

}  // namespace processing
