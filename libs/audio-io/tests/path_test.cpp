// The device-free halves of the capture and playback paths: ring sizes,
// shared statistics, refusals, and samples flowing from callback to converter.
#include "audio_io/path.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using audio_io::InputConfig;
using audio_io::OutputConfig;

// Valid drift settings shared by the playback cases, so that in the refusal test the ring size is
// what gets refused and not the drift loop.
const audio_io::drift::DriftConfig kDrift{
    .bandwidth_hz = 0.05, .damping = 1.0, .smoothing_s = 0.2, .max_ppm = 1000.0};

TEST(Paths, RingsAreSizedFromMillisecondsAtTheDeviceRate) {
    struct Case {
        std::uint32_t rate;
        float ring_ms;
        std::size_t capacity;
    };
    // Capacity is rate times milliseconds over 1000, rounded to the nearest sample. 44100 Hz for
    // 50.01 ms gives 2205.441 and so 2205, while 16000 Hz for 62.53125 ms gives exactly 1000.5 and
    // goes up to 1001.
    for (const Case c : {Case{48000, 100.0f, 4800}, Case{44100, 100.0f, 4410}, Case{44100, 50.01f, 2205},
                         Case{16000, 62.53125f, 1001}}) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.ring_ms << " ms");
        auto in = audio_io::build_input_path(c.rate, 1, InputConfig{.frame_size = 480, .ring_ms = c.ring_ms});
        ASSERT_TRUE(in.has_value()) << in.error().message();
        EXPECT_EQ(in->converter.stats()->ring_capacity.load(), c.capacity);
        // Both ends must point at one statistics object; otherwise counts made on the callback
        // side would not show on the converter side.
        EXPECT_EQ(in->sink.stats(), in->converter.stats());

        // Two channels give the same capacity as one, so the ring is counted in mono samples. The
        // low 5 ms target lets the shorter rings pass, since the minimum ring grows with the
        // target, as the next test shows.
        auto out = audio_io::build_output_path(
            c.rate, 2,
            OutputConfig{.frame_size = 480, .drift = kDrift, .ring_ms = c.ring_ms, .target_fill_ms = 5.0f});
        ASSERT_TRUE(out.has_value()) << out.error().message();
        EXPECT_EQ(out->converter.stats()->ring_capacity.load(), c.capacity);
        EXPECT_EQ(out->source.stats(), out->converter.stats());
    }
}

TEST(Paths, ATinyRingIsOneSampleAndRefusedByBothConverters) {
    // Zero, a negative length, 0.01 ms (0.48 samples at 48 kHz) and NaN all end as a ring of one
    // sample, so the size never reaches zero.
    for (const float ring_ms : {0.0f, -20.0f, 0.01f, std::nanf("")}) {
        SCOPED_TRACE(ring_ms);
        struct Refusal {
            std::uint32_t rate;
            const char* text;
        };
        // The rate decides which limit applies. At 44.1 kHz the ring must hold the largest input
        // chunk of the resampler, 507 samples, while at 48 kHz it must hold one frame of 480.
        for (const Refusal r :
             {Refusal{44100,
                      "invalid configuration: capture ring (1 samples) is smaller than one resampler chunk "
                      "(507)"},
              Refusal{48000,
                      "invalid configuration: capture ring (1 samples) is smaller than one frame (480)"}}) {
            auto in =
                audio_io::build_input_path(r.rate, 1, InputConfig{.frame_size = 480, .ring_ms = ring_ms});
            ASSERT_FALSE(in.has_value());
            EXPECT_EQ(in.error().message(), r.text);
        }
        // At 48 kHz 20 ms is 960 samples. The minimum rises from 980 to 2900 for it, by 1920,
        // which is twice the target.
        for (const float target : {20.0f, 0.0f}) {
            auto out = audio_io::build_output_path(
                48000, 2,
                OutputConfig{
                    .frame_size = 480, .drift = kDrift, .ring_ms = ring_ms, .target_fill_ms = target});
            ASSERT_FALSE(out.has_value());
            EXPECT_EQ(out.error().message(),
                      target > 0
                          ? "invalid configuration: playback ring of 1 samples is too small for a 960-sample "
                            "target fill (need at least 2900)"
                          : "invalid configuration: playback ring of 1 samples is too small for a 0-sample "
                            "target fill (need at least 980)");
        }
    }
}

TEST(Paths, SamplesFlowFromTheCallbackSideToTheConverterOfTheSamePathOnly) {
    const InputConfig config{.frame_size = 4, .ring_ms = 1.0f};
    auto a = audio_io::build_input_path(48000, 0, config);  // 0 channels count as 1
    auto b = audio_io::build_input_path(48000, 2, config);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->sink.channels(), 1);
    EXPECT_NE(a->converter.stats(), b->converter.stats());

    const std::vector<float> mono{0.1f, 0.2f, 0.3f, 0.4f};
    a->sink.push_interleaved<float>(mono);
    // Each stereo pair is averaged to one sample: (1 + 0) / 2 = 0.5 and (0 - 1) / 2 = -0.5.
    const std::vector<float> stereo{1.0f, 0.0f, 0.5f, 0.5f, 0.0f, -1.0f, 0.25f, 0.75f};
    b->sink.push_interleaved<float>(stereo);

    std::vector<float> frame(4);
    ASSERT_TRUE(a->converter.next_frame(frame));
    EXPECT_EQ(frame, mono);
    // The first frame emptied this ring, and the four samples pushed to the other path must not
    // turn up here.
    EXPECT_FALSE(a->converter.next_frame(frame));
    ASSERT_TRUE(b->converter.next_frame(frame));
    EXPECT_EQ(frame, (std::vector<float>{0.5f, 0.5f, -0.5f, 0.5f}));
    EXPECT_EQ(a->converter.stats()->callbacks.load(), 1u);
    EXPECT_EQ(b->converter.stats()->callbacks.load(), 1u);

    // Playback: the pre-filled silence comes out first, then the converted frame.
    auto out = audio_io::build_output_path(
        48000, 0,
        OutputConfig{.frame_size = 480, .drift = kDrift, .ring_ms = 100.0f, .target_fill_ms = 1.0f});
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->source.channels(), 1);
    // 1 ms at 48 kHz is 48 samples, already in the ring before any frame is converted.
    EXPECT_EQ(out->converter.stats()->ring_fill.load(), 48u);
    // Starts at 1.0 so that the zeros checked below must have been written by the source.
    std::vector<float> played(48, 1.0f);
    out->source.fill_interleaved<float>(played);
    EXPECT_EQ(played, std::vector<float>(48, 0.0f));
    // Zero here shows that the silence was read from the ring and was not padding for an underrun.
    EXPECT_EQ(out->converter.stats()->zero_filled_samples.load(), 0u);
}

TEST(Paths, OpeningADeviceWithoutADefaultFormatIsABackendError) {
    // Built by hand with no default format, so the refusal does not depend on the machine's
    // hardware. The error text uses the name, not the id.
    audio_io::device::AudioDevice device;
    device.info.id = "pulseaudio:gone";
    device.info.name = "Gone";
    auto in = audio_io::open_input(device, InputConfig{.frame_size = 480, .ring_ms = 100.0f});
    ASSERT_FALSE(in.has_value());
    EXPECT_TRUE(in.error().is<audio_io::error::Backend>());
    EXPECT_EQ(in.error().message(), "audio backend error: Gone has no default input configuration");
    device.info.direction = audio_io::device::Direction::Output;
    auto out = audio_io::open_output(
        device, OutputConfig{.frame_size = 480, .drift = kDrift, .ring_ms = 100.0f, .target_fill_ms = 20.0f});
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), "audio backend error: Gone has no default output configuration");
}

}  // namespace
