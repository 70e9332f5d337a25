/*
 * Publishes the canceller's and the reference's figures for the status and steers how much extra
 * delay the pipeline gives the echo stage. after_pass stores the figures first, on each call, and
 * then runs the lead control at most once per kLeadEvery. The lead itself is decided by
 * LeadController, which is fed the reference lag, the capture latency and the delay the canceller
 * found. Both hold and update get their times as seconds since epoch_, so the two can be compared.
 */
#include "echo_control.hpp"
#include "audio_core/pipeline/sample_rate.hpp"

#include <cmath>

namespace audio_engine::worker {

namespace {
constexpr auto relaxed = std::memory_order_relaxed;
constexpr auto kLeadEvery = std::chrono::milliseconds(250);
}  // namespace

double EchoControl::seconds(std::chrono::steady_clock::time_point now) const {
    return std::chrono::duration<double>(now - epoch_).count();
}

void EchoControl::reset() { lead_.reset(); }

void EchoControl::after_pass(std::chrono::steady_clock::time_point now, const ref_feed::ReferenceFeed* feed,
                             std::optional<std::chrono::steady_clock::time_point> disturbed_at) {
    // The same disturbance time may be passed in on many passes. Comparing it with held_for_ hands
    // each one to the controller once.
    if (disturbed_at && disturbed_at != held_for_) {
        held_for_ = disturbed_at;
        lead_.hold(seconds(*disturbed_at));
    }
    auto& echo = shared_.echo;
    const auto stats = pipeline_.echo_stats();
    // The flags are rebuilt from zero on each pass. When statistics or converter are absent, their
    // old figures stay stored but the matching flag is gone, so readers must check the flag first.
    std::uint32_t flags = 0;
    if (stats) {
        flags |= shared::kEchoStatsValid;
        if (stats->delay_found) flags |= shared::kEchoDelayFound;
        if (stats->double_talk) flags |= shared::kEchoDoubleTalk;
        if (stats->converged) flags |= shared::kEchoConverged;
        if (stats->signal_active) flags |= shared::kEchoSignalActive;
        echo.erle_db.store(stats->erle_db, relaxed);
        echo.delay_ms.store(stats->delay_ms, relaxed);
        echo.drift_ppm.store(stats->drift_ppm, relaxed);
    }
    const ref_converter::ReferenceConverter* converter = feed ? feed->converter() : nullptr;
    if (converter) {
        flags |= shared::kRefConverter;
        if (converter->state() == ref_converter::ConverterState::Waiting) flags |= shared::kRefWaiting;
        echo.reference_drift_ppm.store(converter->drift_ppm(), relaxed);
        echo.reference_lag_ms.store(converter->lag_ms(), relaxed);
    }
    if (feed) {
        echo.reference_underruns.store(feed->underruns(), relaxed);
        echo.reference_resets.store(feed->resets(), relaxed);
    }
    echo.flags.store(flags, relaxed);

    if (!pipeline_.has_echo_stage()) {
        echo.extra_delay_samples.store(0, relaxed);
        return;
    }
    if (last_lead_ && now - *last_lead_ < kLeadEvery) return;
    last_lead_ = now;
    const bool on = pipeline_.controls().echo_cancellation;
    if (!on) {
        // lead_active_ limits the clearing to the first lead step after cancellation is switched
        // off.
        if (lead_active_) {
            lead_active_ = false;
            lead_.reset();
            pipeline_.set_echo_extra_delay_samples(0);
        }
    } else {
        lead_active_ = true;
        // Without fresh statistics the last found state and delay are used again.
        if (stats) {
            found_ = stats->delay_found;
            delay_ms_ = stats->delay_found ? stats->delay_ms : 0.0f;
        }
        echo_lead::LeadInput input;
        // The lag counts just while the converter is running and reports a positive value.
        // Otherwise the controller is told it is inactive, which keeps the present lead for a
        // while before dropping it.
        const bool lag_known = converter && converter->state() == ref_converter::ConverterState::Running &&
                               converter->lag_ms() > 0.0;
        input.lag_ms = lag_known ? converter->lag_ms() : 0.0;
        input.capture_latency_ms = echo.capture_latency_ms.load(relaxed);
        input.delay_ms = delay_ms_;
        input.found = found_;
        input.active = lag_known;
        // No value means that the delay stays as it is. At 48000 Hz a lead of 20 ms becomes 960
        // samples.
        if (const auto lead = lead_.update(input, seconds(now))) {
            pipeline_.set_echo_extra_delay_samples(static_cast<std::size_t>(
                std::lround(*lead * static_cast<double>(audio_core::pipeline::kSampleRate) / 1000.0)));
        }
    }
    echo.extra_delay_samples.store(pipeline_.echo_extra_delay_samples(), relaxed);
    echo.lead_excess_ms.store(lead_.excess_ms(), relaxed);
}

}  // namespace audio_engine::worker
