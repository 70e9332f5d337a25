/*
 * Derives a call problem from successive snapshots of output state and hop counters. It reports a
 * wrong output once the own device has been present but not chosen for two seconds, and silence
 * when speech hops rise without audible ones. The start time, the baselines and the last verdict
 * carry over between calls, so both checks depend on earlier updates.
 */
#include "controller/governor/callapp.hpp"

namespace callapp {

using namespace std::chrono_literals;
using api::CallAppProblem;

namespace {

// Each hop counts as 10 ms: 300 speech hops without a heard one is silence.
constexpr std::uint64_t kSilentAfterMs = 3000;
constexpr std::uint64_t kHopMs = 10;

}  // namespace

CallAppProblem CallAppDetector::update(std::chrono::nanoseconds now, const Inputs& in) {
    if (!in.reader_active || in.master_muted || !in.engine_running) {
        since_.reset();
        baseline_speech_ = 0;
        baseline_audible_ = 0;
        has_baseline_ = false;
        problem_ = CallAppProblem::None;
        return problem_;
    }
    if (in.own_device_present && !in.output_is_own) {
        has_baseline_ = false;
        if (!since_) {
            since_ = now;
            // The first sighting starts the clock and leaves the previous verdict standing.
            return problem_;
        }
        // Whole seconds: 1.9 s is still one.
        if (now < *since_ || std::chrono::duration_cast<std::chrono::seconds>(now - *since_) < 2s) {
            return problem_;
        }
        problem_ = CallAppProblem::WrongOutput;
        return problem_;
    }
    since_.reset();
    if (!in.output_is_own) {
        has_baseline_ = false;
        problem_ = CallAppProblem::None;
        return problem_;
    }
    // Counters below their baselines, as after a reset, fall through to a new baseline; the
    // unsigned subtraction below cannot wrap.
    if (has_baseline_ && in.speech_hops >= baseline_speech_ && in.audible_hops >= baseline_audible_) {
        if (in.audible_hops > baseline_audible_) {
            baseline_speech_ = in.speech_hops;
            baseline_audible_ = in.audible_hops;
            problem_ = CallAppProblem::None;
        } else {
            // The baselines stay: silence is measured from the last hop heard.
            const bool long_silence = (in.speech_hops - baseline_speech_) * kHopMs >= kSilentAfterMs;
            // From a baseline of 500, 799 speech hops make 2990 ms and 800 make 3000 ms, which is
            // Silent. Silent then holds until an audible hop or a new baseline.
            problem_ = problem_ == CallAppProblem::Silent || long_silence ? CallAppProblem::Silent
                                                                          : CallAppProblem::None;
        }
        return problem_;
    }
    baseline_speech_ = in.speech_hops;
    baseline_audible_ = in.audible_hops;
    has_baseline_ = true;
    problem_ = CallAppProblem::None;
    return problem_;
}

}  // namespace callapp
