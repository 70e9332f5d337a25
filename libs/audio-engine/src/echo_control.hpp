// The processing thread's echo duties between hops: every 250 ms the echo
// lead (how far the microphone is delayed ahead of the canceller) and, every
// pass, the canceller's statistics and the reference's figures for the
// status. Takes no lock and allocates nothing.
#pragma once
#include <chrono>
#include <optional>

#include "audio_core/pipeline.hpp"
#include "audio_engine/echo_lead.hpp"
#include "audio_engine/ref_feed.hpp"
#include "audio_engine/shared.hpp"

namespace audio_engine::worker {

class EchoControl {
public:
    EchoControl(audio_core::pipeline::Pipeline& pipeline, shared::Shared& shared, double max_lead_ms)
        : pipeline_(pipeline), shared_(shared), lead_(max_lead_ms) {}

    // `disturbed_at` is the loop's last stall or capture trim: after one the
    // lead only pulls back for a while.
    void after_pass(std::chrono::steady_clock::time_point now, const ref_feed::ReferenceFeed* feed,
                    std::optional<std::chrono::steady_clock::time_point> disturbed_at = std::nullopt);
    // A device reopen starts the lead afresh.
    void reset();

private:
    double seconds(std::chrono::steady_clock::time_point now) const;

    audio_core::pipeline::Pipeline& pipeline_;
    shared::Shared& shared_;
    echo_lead::LeadController lead_;
    std::chrono::steady_clock::time_point epoch_ = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> last_lead_;
    std::optional<std::chrono::steady_clock::time_point> held_for_;  // the disturbance last held for
    bool lead_active_ = false;
    float delay_ms_ = 0.0f;
    bool found_ = false;
};

}  // namespace audio_engine::worker
