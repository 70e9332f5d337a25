// The capture path's processing-thread end: exact one-hop frames, the first
// frame's alignment, the backlog cut and its crossfade.
#include "audio_io/input_converter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <numeric>
#include <string>
#include <vector>

#include "vlmx/testing/alloc_counter.hpp"

namespace {

using audio_io::input_converter::InputConverter;
using audio_io::ring::Consumer;
using audio_io::ring::make_ring;
using audio_io::ring::Producer;
using audio_io::stats::StreamStats;

// Joins a ring with a converter that reads from it. The test keeps both ends, so it can push as
// the device would and watch through held() how much the converter has taken.
struct Capture {
    Capture(std::uint32_t rate, std::size_t hop, std::size_t capacity = 8192) : ends(make_ring(capacity)) {
        auto made = InputConverter::create(ends.second, rate, hop, std::make_shared<StreamStats>());
        if (!made) ADD_FAILURE() << made.error().message();
        converter.emplace(std::move(*made));
    }
    // A full ring would take fewer samples than offered, which would upset the counts that the
    // tests rely on.
    void push(const std::vector<float>& samples) { ASSERT_EQ(ends.first.push(samples), samples.size()); }
    std::size_t held() const { return ends.second.available(); }

    std::pair<Producer, Consumer> ends;
    std::optional<InputConverter> converter;
};

// Each sample's value is its position in the stream, so a frame's content shows exactly which
// samples it was made from.
std::vector<float> ramp(std::size_t n, float start = 0.0f) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), start);
    return v;
}

// Weight of the newer audio at sample p of a fade. The half-sample offset makes the curve
// symmetric: for length 2 the weights are about 0.146 and 0.854, which add up to 1.
float raised_cosine(std::size_t p, std::size_t length) {
    return static_cast<float>(0.5 - 0.5 * std::cos(std::numbers::pi * (static_cast<double>(p) + 0.5) /
                                                   static_cast<double>(length)));
}

TEST(InputConverter, At48kHzPassesSamplesThroughHopByHop) {
    Capture c(48000, 480);
    ASSERT_TRUE(c.converter->bypass());
    // -7 does not occur in the ramp, so a failed call that wrote into the frame would be noticed.
    std::vector<float> frame(480, -7.0f);
    c.push(ramp(300));
    EXPECT_FALSE(c.converter->next_frame(frame));
    EXPECT_EQ(frame, std::vector<float>(480, -7.0f));  // untouched
    EXPECT_EQ(c.held(), 300u);

    c.push(ramp(700, 300));
    ASSERT_TRUE(c.converter->next_frame(frame));
    EXPECT_EQ(frame, ramp(480));
    ASSERT_TRUE(c.converter->next_frame(frame));
    EXPECT_EQ(frame, ramp(480, 480));
    EXPECT_FALSE(c.converter->next_frame(frame));
    // 300 + 700 samples less two hops of 480 leave 40, too few for a third frame.
    EXPECT_EQ(c.held(), 40u);
}

// The first frame drops the part of the backlog that is not a whole number of
// hops' worth of device samples.
struct AlignCase {
    std::uint32_t rate;
    std::size_t buffered;
    // Device samples that must be held before the first frame comes out.
    std::size_t need;
    std::size_t discarded;
};

class FirstFrame : public testing::TestWithParam<AlignCase> {};

TEST_P(FirstFrame, StartsOnAHopBoundaryOfTheBacklog) {
    const AlignCase& a = GetParam();
    Capture c(a.rate, 480);
    ASSERT_FALSE(c.converter->bypass());
    std::vector<float> frame(480);
    // One sample short of the need: the call must fail and leave the backlog as it is.
    c.push(std::vector<float>(a.need - 1, 0.1f));
    EXPECT_FALSE(c.converter->next_frame(frame));
    EXPECT_EQ(c.held(), a.need - 1);

    c.push(std::vector<float>(a.buffered - (a.need - 1), 0.1f));
    ASSERT_TRUE(c.converter->next_frame(frame));
    // For 44.1 kHz, 1000 held less the 443 needed leave 557; 557 mod 441 = 116 are discarded, and
    // 441 stay, exactly one further hop.
    EXPECT_EQ(c.held(), a.buffered - a.discarded - a.need);

    // From then on each frame takes about one hop's worth, and no more is discarded.
    const double per_hop = a.rate * 480.0 / 48000.0;
    // A hop is 441 device samples at 44.1 kHz. Each round pushes one more than that, so the
    // converter does not run short. The total may be off by only 2 samples over 200 frames, so a
    // repeated discard would show.
    std::size_t consumed = 0;
    for (int i = 0; i < 200; ++i) {
        c.push(std::vector<float>(static_cast<std::size_t>(per_hop) + 1, 0.1f));
        const std::size_t before = c.held();
        ASSERT_TRUE(c.converter->next_frame(frame));
        consumed += before - c.held();
    }
    EXPECT_NEAR(static_cast<double>(consumed), 200 * per_hop, 2.0);
}

INSTANTIATE_TEST_SUITE_P(Rates, FirstFrame,
                         testing::Values(AlignCase{44100, 1000, 443, 116},  // 557 mod 441
                                         AlignCase{16000, 1000, 162, 38},   // 838 mod 160
                                         AlignCase{96000, 3000, 962, 118},  // 2038 mod 960
                                         AlignCase{44100, 443, 443, 0}),
                         [](const auto& info) {
                             // Two cases share the rate 44100, so the backlog is part of the name
                             // to keep the names unique.
                             return std::to_string(info.param.rate) + "Hz_" +
                                    std::to_string(info.param.buffered);
                         });

TEST(InputConverter, ConvertsA44kHzToneToA48kHzToneInExactHops) {
    Capture c(44100, 480);
    std::vector<float> frame(480);
    std::vector<float> out;
    // Runs on across the blocks, so the tone has no jump in phase where two blocks meet.
    std::size_t n = 0;
    // Device-sized blocks that are not hop-sized.
    while (out.size() < 48000) {
        std::vector<float> block(512);
        for (float& s : block)
            s = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000.0 * n++ / 44100.0));
        c.push(block);
        while (c.converter->next_frame(frame)) out.insert(out.end(), frame.begin(), frame.end());
    }
    // Fit 0.5 sin + cos at 1 kHz over the settled part and compare the residue.
    const double w = 2 * std::numbers::pi * 1000.0 / 48000.0;
    // Least-squares sums for the fit. The converter delays the tone by an amount the test does not
    // know, so a sine and a cosine are fitted together and the phase drops out. The first 1000
    // samples are skipped as the converter's start-up.
    double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
    for (std::size_t k = 1000; k < out.size(); ++k) {
        const double s = std::sin(w * k), co = std::cos(w * k);
        ss += s * s, cc += co * co, sc += s * co, ys += out[k] * s, yc += out[k] * co;
    }
    // Solves the two equations for the sine part a and the cosine part b; hypot(a, b) is then the
    // amplitude, whatever the phase.
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
    double signal = 0, noise = 0;
    for (std::size_t k = 1000; k < out.size(); ++k) {
        const double fit = a * std::sin(w * k) + b * std::cos(w * k);
        signal += fit * fit;
        noise += (out[k] - fit) * (out[k] - fit);
    }
    EXPECT_NEAR(std::hypot(a, b), 0.5, 1e-4);
    // 90 dB means that the residue holds less than a billionth of the tone's power.
    EXPECT_GT(10 * std::log10(signal / noise), 90.0);
}

TEST(InputConverter, BacklogCutKeepsTheNewestAndCountsTheRest) {
    struct Case {
        std::size_t held;
        float keep_ms;
        std::size_t dropped;
    };
    // At 48 kHz, 5 ms are 240 samples, so 2000 held lose 1760, while 200 or exactly 240 lose
    // nothing. A negative time and NaN keep nothing, infinity keeps everything, and 0.01 ms is
    // 0.48 of a sample, which keeps none.
    for (const Case k :
         {Case{2000, 5.0f, 1760}, Case{200, 5.0f, 0}, Case{240, 5.0f, 0}, Case{2000, -3.0f, 2000},
          Case{2000, std::nanf(""), 2000}, Case{2000, INFINITY, 0}, Case{2000, 0.01f, 2000}}) {
        SCOPED_TRACE(testing::Message() << k.held << " held, keep " << k.keep_ms);
        Capture c(48000, 240);
        c.push(ramp(k.held));
        EXPECT_EQ(c.converter->trim_backlog_faded(k.keep_ms), k.dropped);
        EXPECT_EQ(c.held(), k.held - k.dropped);
    }
}

TEST(InputConverter, BacklogCutFadesFromTheRemovedAudioAcrossFrames) {
    // 48 kHz: the fade is 240 samples long; with a 100-sample hop it runs
    // through three frames.
    Capture c(48000, 100);
    // Samples 0 to 1759 are cut and 1760 to 1999 stay. The fade needs the start of the removed
    // audio, so the converter must have saved it before the cut.
    c.push(ramp(2000));
    ASSERT_EQ(c.converter->trim_backlog_faded(5.0f), 1760u);
    c.push(ramp(200, 2000));
    std::vector<float> frame(100), out;
    while (c.converter->next_frame(frame)) out.insert(out.end(), frame.begin(), frame.end());
    // 240 kept and 200 new samples make 440, that is four frames of 100 with 40 left in the ring.
    ASSERT_EQ(out.size(), 400u);
    for (std::size_t j = 0; j < out.size(); ++j) {
        const float after = 1760.0f + static_cast<float>(j);
        // The output starts near the removed ramp at 0 and moves over to the kept one. From j =
        // 240 on it is the kept audio alone, beginning with 2000.
        const float want =
            j < 240 ? (1 - raised_cosine(j, 240)) * static_cast<float>(j) + raised_cosine(j, 240) * after
                    : after;
        ASSERT_NEAR(out[j], want, 1e-3f) << j;
    }

    // A short cut fades over no more than what it removed.
    c.ends.second.discard(c.held());
    c.push(ramp(300, 5000));
    ASSERT_EQ(c.converter->trim_backlog_faded(5.0f), 60u);
    ASSERT_TRUE(c.converter->next_frame(frame));
    for (std::size_t j = 0; j < 60; ++j) {
        const float w = raised_cosine(j, 60);
        ASSERT_NEAR(frame[j], (1 - w) * (5000.0f + j) + w * (5060.0f + j), 1e-3f) << j;
    }
    // The first sample after the fade is 5060 + 60, taken over unmixed, so it is compared exactly.
    EXPECT_EQ(frame[60], 5120.0f);
}

TEST(InputConverter, RefusesConfigurationsThatCannotWork) {
    struct Case {
        std::uint32_t rate;
        std::size_t hop;
        std::size_t capacity;
        const char* text;  // empty: accepted
    };
    // The sizes come in pairs around each limit: 506 is refused and 507 accepted with the
    // resampler, 479 and 480 without it. With both rate and hop zero, the rate is reported, so it
    // is checked first.
    for (const Case k : {
             Case{0, 480, 4096, "invalid configuration: device rate is zero"},
             Case{44100, 0, 4096, "invalid configuration: frame size is zero"},
             Case{0, 0, 4096, "invalid configuration: device rate is zero"},
             Case{44100, 480, 506,
                  "invalid configuration: capture ring (506 samples) is smaller than one resampler chunk "
                  "(507)"},
             Case{44100, 480, 507, ""},
             Case{16000, 480, 1,
                  "invalid configuration: capture ring (1 samples) is smaller than one resampler "
                  "chunk (226)"},
             Case{48000, 480, 479,
                  "invalid configuration: capture ring (479 samples) is smaller than one frame (480)"},
             Case{48000, 480, 480, ""},
         }) {
        SCOPED_TRACE(testing::Message() << k.rate << " Hz, hop " << k.hop << ", ring " << k.capacity);
        auto ends = make_ring(k.capacity);
        auto made = InputConverter::create(ends.second, k.rate, k.hop, std::make_shared<StreamStats>());
        if (std::string(k.text).empty()) {
            // The message is built only when the check fails, so error() is not called on a
            // converter that was made.
            EXPECT_TRUE(made.has_value()) << made.error().message();
        } else {
            ASSERT_FALSE(made.has_value());
            EXPECT_TRUE(made.error().is<audio_io::error::InvalidConfig>());
            EXPECT_EQ(made.error().message(), k.text);
        }
    }
}

TEST(InputConverterDeathTest, AFrameBufferOfAnotherLengthStopsTheProgram) {
    Capture c(48000, 480);
    std::vector<float> wrong(479);
    // The call runs in a child process, so its end does not stop the other tests, and the text has
    // to appear in what the child writes to stderr.
    EXPECT_DEATH(c.converter->next_frame(wrong), "next_frame needs a buffer of exactly one frame");
}

TEST(InputConverter, AllocatesNothingPerFrame) {
    // Covers both paths: 48 kHz passes samples through, 44.1 kHz resamples them.
    for (std::uint32_t rate : {48000u, 44100u}) {
        Capture c(rate, 480, 16384);
        std::vector<float> block(441, 0.25f), frame(480);
        // Opened after the ring, the converter and the buffers exist, so only the work in the loop
        // is counted.
        vlmx::testing::AllocationScope scope;
        for (int i = 0; i < 2000; ++i) {
            c.ends.first.push(block);
            // A second block now and then builds a backlog of more than 5 ms, so that the cut and
            // its fade are covered too. On the first round 882 samples are held, and at 48 kHz 240
            // of them stay.
            if (i % 97 == 0) c.ends.first.push(block), c.converter->trim_backlog_faded(5.0f);
            while (c.converter->next_frame(frame)) {
            }
        }
        EXPECT_EQ(scope.count(), 0u) << rate;
    }
}

}  // namespace
