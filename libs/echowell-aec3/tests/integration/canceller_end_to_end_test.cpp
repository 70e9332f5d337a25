// The whole block canceller on synthetic rooms (RT60 0.3 s, 2048 taps, 80 ms
// away): far end alone, double talk and no far end. The figures are printed
// for the record; only what holds by a wide margin is asserted.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "../echo_scenario.hpp"

namespace {

using echowell_aec3::block_processor::BlockProcessor;
using echowell_aec3::config::EchoCanceller3Config;
using namespace echo_scenario;

constexpr float kFarRms = 2000.0f;
constexpr double kSeconds = 14.0;

Recording run_room(Source::Kind far, Source::Kind near, float near_rms) {
    EchoCanceller3Config config;
    config.export_linear_output = true;
    config.validate();
    auto bp = BlockProcessor::with_backend(echowell_simd::kVectorBackend, config, kRate, 1, 1);
    Source far_source(far, 3, kFarRms);
    Source near_source(near, 9, near_rms);
    EchoPath path(room_response(7, 0.3f, 2048), 1280);
    return run(bp, far_source, near_source, path, kSeconds);
}

// Echo return loss enhancement of the suppressed output over [from, to) seconds.
double erle_db(const Recording& r, double from, double to) {
    return ratio_db(r.capture, r.output, seconds_to_samples(from), seconds_to_samples(to));
}

TEST(CancellerEndToEnd, FarEndAloneIsSuppressedByMoreThanTwentyDecibels) {
    const Recording r = run_room(Source::Kind::SpeechShaped, Source::Kind::Silence, 0.0f);
    const double first = erle_db(r, 0.0, 1.0);
    const double converged = erle_db(r, 6.0, kSeconds);
    const double linear =
        ratio_db(r.capture, r.linear, seconds_to_samples(6.0), seconds_to_samples(kSeconds));
    std::printf("far end alone: ERLE first second %.1f dB, converged %.1f dB (linear output %.1f dB)\n",
                first, converged, linear);
    EXPECT_GT(converged, 20.0);
}

TEST(CancellerEndToEnd, DoubleTalkKeepsTheNearEndBetterThanTheCapture) {
    // The room's gain is 0.5, so a talker at half the far-end level arrives at the echo's level.
    const Recording r = run_room(Source::Kind::SpeechShaped, Source::Kind::SpeechShaped, 0.5f * kFarRms);
    const std::size_t from = seconds_to_samples(6.0), to = seconds_to_samples(kSeconds);
    const double echo_to_near = ratio_db(r.echo, r.nearend, from, to);
    const double sdr_in = si_sdr_db(r.nearend, r.capture, from, to);
    const double sdr_out = si_sdr_db(r.nearend, r.output, from, to);
    double dot = 0.0, ref = 0.0;
    for (std::size_t i = from; i < to; ++i) {
        dot += double(r.nearend[i]) * r.output[i];
        ref += double(r.nearend[i]) * r.nearend[i];
    }
    const double level_change = 20.0 * std::log10(dot / ref);
    std::printf(
        "double talk: echo/near %.1f dB, near-end SI-SDR in %.1f dB, out %.1f dB, near-end level change %.1f "
        "dB\n",
        echo_to_near, sdr_in, sdr_out, level_change);
    EXPECT_GT(sdr_out, sdr_in);
}

TEST(CancellerEndToEnd, WithoutFarEndTheCapturePassesAtItsLevel) {
    const Recording r = run_room(Source::Kind::Silence, Source::Kind::SpeechShaped, 0.5f * kFarRms);
    const double change = -ratio_db(r.capture, r.output, 0, r.capture.size() - 64);
    std::printf("no far end: level change %.3f dB\n", change);
    EXPECT_LT(std::fabs(change), 0.5);
}

}  // namespace
