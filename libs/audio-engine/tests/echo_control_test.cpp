// The processing thread's echo lead between passes, on simulated time: a
// reference that runs late asks for a lead once echo cancellation has been
// on for 3 s, unless a stall or capture trim came just before.
#include "../src/echo_control.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include "audio_core/pipeline.hpp"
#include "audio_engine/ref_converter.hpp"
#include "audio_engine/ref_feed.hpp"

namespace {

namespace ring = system_audio_capture::ring;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A pipeline with echo cancellation on, a reference converter fed with a
// 480-sample block every 10 ms, and the echo control, stepped hop by hop.
struct Rig {
    std::shared_ptr<audio_engine::shared::Shared> shared = std::make_shared<audio_engine::shared::Shared>();
    std::shared_ptr<ring::Shared> capture = std::make_shared<ring::Shared>();
    std::optional<ring::ReferenceSink> sink;
    std::optional<audio_core::pipeline::Pipeline> pipeline;
    std::optional<audio_engine::ref_feed::ReferenceFeed> feed;
    std::optional<audio_engine::worker::EchoControl> control;
    Clock::time_point start = Clock::now();

    Rig() {
        capture->sample_rate.store(48000);
        auto [s, reader] = ring::new_ring(96000, capture);
        sink.emplace(std::move(s));
        auto converter = audio_engine::ref_converter::ReferenceConverter::create(std::move(reader), {}, 1);
        auto to_worker = std::make_shared<audio_engine::ref_helper::ConverterRing>();
        (void)to_worker->push(
            std::make_unique<audio_engine::ref_converter::ReferenceConverter>(std::move(*converter)));
        feed.emplace(480, to_worker, std::make_shared<audio_engine::ref_helper::ConverterRing>(),
                     std::make_shared<audio_engine::ref_helper::HelperFlags>());
        audio_core::pipeline::PipelineConfig config;
        config.mode =
            audio_core::pipeline::PipelineMode::named(audio_core::pipeline::PipelineMode::Kind::Original);
        config.echo = audio_core::pipeline::EchoConfig{1.0f, true};
        pipeline.emplace(std::move(*audio_core::pipeline::Pipeline::create(config, nullptr)));
        control.emplace(*pipeline, *shared, 10.0);
        // The output plays 1 ms after capture; the reference is read later.
        shared->echo.capture_latency_ms.store(1.0);
    }

    // Runs hops up to `seconds`, with a disturbance at `disturbed`.
    void run_until(double seconds, std::optional<double> disturbed = std::nullopt) {
        const std::vector<float> block(480, 0.1f);
        std::vector<float> mic(480, 0.0f), out(480);
        for (; elapsed < seconds; elapsed += 0.01) {
            const auto now =
                start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(elapsed));
            const auto now_ns = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
            sink->push_block(now_ns - 5'000'000, block);
            feed->maintain();
            feed->next_hop(now_ns);
            pipeline->process_with_reference(mic, feed->hop(), out);
            std::optional<Clock::time_point> at;
            if (disturbed && elapsed >= *disturbed)
                at = start +
                     std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*disturbed));
            control->after_pass(now, &*feed, at);
        }
    }
    std::uint64_t lead_samples() const { return shared->echo.extra_delay_samples.load(); }

    double elapsed = 0.0;
};

TEST(EchoControl, ALateReferenceGetsALeadAfterThreeSeconds) {
    Rig rig;
    rig.run_until(2.5);
    EXPECT_EQ(rig.lead_samples(), 0u);
    rig.run_until(4.0);
    EXPECT_GT(rig.lead_samples(), 0u);
}

TEST(EchoControl, AStallHoldsTheLeadForFiveSeconds) {
    Rig rig;
    rig.run_until(7.0, 2.5);
    EXPECT_EQ(rig.lead_samples(), 0u);
    rig.run_until(8.5, 2.5);
    EXPECT_GT(rig.lead_samples(), 0u);
}

}  // namespace
