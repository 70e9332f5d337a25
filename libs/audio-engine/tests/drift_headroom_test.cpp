// The engine's own output drift settings against a microphone whose clock
// is up to 1000 ppm off, on simulated clocks over ten minutes: the loop must
// hold the playback fill at its target with a correction short of its limit,
// since a loop pinned at its limit leaves the fill wherever it drifted (the
// latency creeps, and trims or underruns take over).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "audio_engine/config.hpp"
#include "audio_io/capture.hpp"
#include "audio_io/input_converter.hpp"
#include "audio_io/output_converter.hpp"
#include "audio_io/playback.hpp"

namespace {

using audio_io::ring::make_ring;
using audio_io::stats::StreamStats;

struct SkewCase {
    const char* name;
    double input_ppm;  // how far the microphone's clock runs from the output's
};

class DriftHeadroom : public testing::TestWithParam<SkewCase> {};

TEST_P(DriftHeadroom, TheDefaultLoopFollowsAThousandPpmWithRoomToSpare) {
    constexpr std::uint32_t kRate = 48000;
    constexpr std::size_t kHop = 480;
    constexpr std::size_t kMicBlock = 512;  // a USB microphone's ~10 ms
    constexpr std::size_t kSpeakerBlock = 128;
    constexpr double kSeconds = 600.0;
    const audio_engine::config::EngineConfig config;
    const double mic_rate = kRate * (1.0 + GetParam().input_ppm * 1e-6);

    auto capture_stats = std::make_shared<StreamStats>();
    auto capture_ring = make_ring(kRate / 5);
    audio_io::capture::CaptureSink sink(capture_ring.first, capture_stats, 1);
    auto input =
        audio_io::input_converter::InputConverter::create(capture_ring.second, kRate, kHop, capture_stats);
    ASSERT_TRUE(input.has_value());
    auto playback_stats = std::make_shared<StreamStats>();
    auto playback_ring = make_ring(kRate / 5);
    audio_io::playback::PlaybackSource source(playback_ring.second, playback_stats, 1);
    // A target above one hop, as the engine raises it to after underruns
    // where hops come in whole microphone blocks.
    auto output = audio_io::output_converter::OutputConverter::create(
        playback_ring.first, kRate, kHop, config.output_drift, playback_stats, 15.0f);
    ASSERT_TRUE(output.has_value());
    const auto target = static_cast<double>(output->target_fill());

    std::vector<float> mic(kMicBlock, 0.1f), speaker(kSpeakerBlock), frame(kHop);
    std::size_t captures = 0, playbacks = 0, hops = 0;
    double fill_sum = 0.0, worst_late_error = 0.0, largest_late_correction = 0.0;
    std::uint64_t zero_filled_at_start = 0;
    for (;;) {
        const double next_capture = static_cast<double>(captures + 1) * kMicBlock / mic_rate;
        const double next_playback = static_cast<double>(playbacks) * kSpeakerBlock / kRate;
        if (std::min(next_capture, next_playback) > kSeconds) break;
        if (next_playback <= next_capture) {
            source.fill_interleaved(std::span<float>(speaker));
            if (++playbacks * kSpeakerBlock == 5 * kRate)
                zero_filled_at_start = playback_stats->zero_filled_samples.load();
            continue;
        }
        sink.push_interleaved(std::span<const float>(mic));
        ++captures;
        while (input->next_frame(frame)) {
            fill_sum += static_cast<double>(output->fill());
            output->push_frame(frame);
            if (++hops % 100 != 0) continue;
            // After the first two minutes: each second's mean fill, and the correction.
            if (next_capture > 120.0) {
                worst_late_error = std::max(worst_late_error, std::abs(fill_sum / 100.0 - target));
                largest_late_correction =
                    std::max(largest_late_correction, std::abs(output->drift().last_output()) * 1e6);
            }
            fill_sum = 0.0;
        }
    }
    EXPECT_LT(worst_late_error, kRate * 0.002) << "samples off the " << target << "-sample target";
    EXPECT_LT(largest_late_correction, config.output_drift.max_ppm) << "ppm: the loop sits at its limit";
    EXPECT_EQ(playback_stats->zero_filled_samples.load(), zero_filled_at_start)
        << "underruns after the start";
    EXPECT_EQ(playback_stats->dropped_samples.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Skews, DriftHeadroom,
                         testing::Values(SkewCase{"fast1000ppm", 1000.0}, SkewCase{"slow1000ppm", -1000.0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
