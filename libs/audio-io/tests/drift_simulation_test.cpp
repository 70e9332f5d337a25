// Simulated clocks, no devices: a 44.1 kHz microphone and a playback device
// whose clock runs a few hundred ppm away from its nominal 48 kHz, joined by
// the two converters as the engine joins them. The drift loop must hold the
// playback fill at its target and find the clock offset.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "audio_io/capture.hpp"
#include "audio_io/input_converter.hpp"
#include "audio_io/output_converter.hpp"
#include "audio_io/playback.hpp"

namespace {

using audio_io::capture::CaptureSink;
using audio_io::drift::DriftConfig;
using audio_io::input_converter::InputConverter;
using audio_io::output_converter::OutputConverter;
using audio_io::playback::PlaybackSource;
using audio_io::ring::make_ring;
using audio_io::stats::StreamStats;

constexpr DriftConfig kDrift{.bandwidth_hz = 0.05, .damping = 1.0, .smoothing_s = 0.2, .max_ppm = 1000.0};

struct ClockCase {
    double playback_ppm;  // how far the playback clock runs from its nominal rate
    const char* name;
};

class SimulatedClocks : public testing::TestWithParam<ClockCase> {};

TEST_P(SimulatedClocks, HoldTheFillAtItsTargetAndFindTheDrift) {
    constexpr std::uint32_t kCaptureRate = 44100;
    constexpr std::size_t kCaptureBlock = 512;
    constexpr std::uint32_t kPlaybackRate = 48000;
    constexpr std::size_t kPlaybackBlock = 256;
    constexpr double kSeconds = 120.0;
    constexpr std::size_t kHop = 480;
    const double true_rate = kPlaybackRate * (1.0 + GetParam().playback_ppm * 1e-6);

    auto capture_stats = std::make_shared<StreamStats>();
    auto capture_ring = make_ring(static_cast<std::size_t>(kCaptureRate * 0.2));
    CaptureSink sink(capture_ring.first, capture_stats, 1);
    auto input = InputConverter::create(capture_ring.second, kCaptureRate, kHop, capture_stats);
    ASSERT_TRUE(input.has_value()) << input.error().message();

    auto playback_stats = std::make_shared<StreamStats>();
    auto playback_ring = make_ring(static_cast<std::size_t>(kPlaybackRate * 0.2));
    PlaybackSource source(playback_ring.second, playback_stats, 2);
    auto output =
        OutputConverter::create(playback_ring.first, kPlaybackRate, kHop, kDrift, playback_stats, 20.0f);
    ASSERT_TRUE(output.has_value()) << output.error().message();
    const auto target = static_cast<double>(output->target_fill());

    std::vector<float> mic(kCaptureBlock), speaker(kPlaybackBlock * 2), frame(kHop);
    std::size_t mic_samples = 0, captures = 0, playbacks = 0;
    // Fill seen by each hop, averaged per simulated second, and the correction.
    std::vector<double> second_fill, second_ppm;
    double fill_sum = 0, ppm_sum = 0;
    std::size_t hops_in_second = 0, hops = 0;
    std::optional<std::uint64_t> zero_filled_at_start;  // underruns of the first 5 s

    while (true) {
        const double next_capture = static_cast<double>(captures + 1) * kCaptureBlock / kCaptureRate;
        const double next_playback = static_cast<double>(playbacks) * kPlaybackBlock / true_rate;
        if (std::min(next_capture, next_playback) > kSeconds) break;
        if (next_playback <= next_capture) {
            source.fill_interleaved(std::span<float>(speaker));
            ++playbacks;
            if (next_playback > 5.0 && !zero_filled_at_start) {
                zero_filled_at_start = playback_stats->zero_filled_samples.load();
            }
            continue;
        }
        for (float& s : mic) {
            s = static_cast<float>(0.3 *
                                   std::sin(2 * std::numbers::pi * 440.0 * mic_samples++ / kCaptureRate));
        }
        sink.push_interleaved(std::span<const float>(mic));
        ++captures;
        while (input->next_frame(frame)) {
            fill_sum += static_cast<double>(playback_ring.second.available());
            output->push_frame(frame);
            ppm_sum += playback_stats->drift_ppb.load() / 1000.0;
            ++hops_in_second;
            if (++hops % 100 == 0) {
                second_fill.push_back(fill_sum / hops_in_second);
                second_ppm.push_back(ppm_sum / hops_in_second);
                fill_sum = ppm_sum = 0;
                hops_in_second = 0;
            }
        }
    }
    ASSERT_GE(second_fill.size(), 119u);

    // Settled after 30 s: every one-second mean fill within 2 ms of the target,
    // and the correction on the clock offset.
    const double two_ms = kPlaybackRate * 0.002;
    double ppm_mean = 0;
    for (std::size_t s = 30; s < second_fill.size(); ++s) {
        EXPECT_NEAR(second_fill[s], target, two_ms) << "second " << s;
        ppm_mean += second_ppm[s];
    }
    ppm_mean /= static_cast<double>(second_fill.size() - 30);
    EXPECT_NEAR(ppm_mean, GetParam().playback_ppm, 15.0);
    // Neither ring overflowed, and the speaker never ran dry once started.
    EXPECT_EQ(capture_stats->dropped_samples.load(), 0u);
    EXPECT_EQ(playback_stats->dropped_samples.load(), 0u);
    EXPECT_EQ(playback_stats->zero_filled_samples.load(), zero_filled_at_start);
}

INSTANTIATE_TEST_SUITE_P(Offsets, SimulatedClocks,
                         testing::Values(ClockCase{300.0, "fast_300ppm"}, ClockCase{-300.0, "slow_300ppm"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
