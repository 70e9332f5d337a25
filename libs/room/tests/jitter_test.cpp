#include "room/jitter.hpp"

#include "vlmx/testing/alloc_counter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace room::jitter {
namespace {

constexpr std::uint32_t kRate = 16000;
constexpr std::size_t kFrame = 160;

JitterBuffer make(float target_ms = 20.0f, bool adaptive = true) {
    auto jb = JitterBuffer::create(kRate, adaptive, clock::PiConfig{}, target_ms, 100.0f);
    EXPECT_TRUE(jb.has_value());
    return std::move(*jb);
}

const std::vector<float>& frame() {
    static const std::vector<float> f(kFrame, 0.25f);
    return f;
}

void push(JitterBuffer& jb, std::uint16_t seq, std::uint64_t arrival_us = 0) {
    jb.push(seq, static_cast<std::uint32_t>(seq) * kFrame, std::span<const float>(frame()), arrival_us);
}

TEST(JitterBuffer, PlaybackStartsOnceTheTargetIsStored) {
    struct Case {
        float target_ms;
        std::size_t frames_to_start;
    };
    for (const Case c : {Case{20.0f, 2}, Case{10.0f, 1}, Case{40.0f, 4}}) {
        auto jb = make(c.target_ms);
        std::vector<float> out(kFrame, 1.0f);
        for (std::size_t i = 0; i + 1 < c.frames_to_start; ++i) {
            push(jb, static_cast<std::uint16_t>(i));
            EXPECT_EQ(jb.pull(out), 0) << c.target_ms;
            EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float s) { return s == 0.0f; }));
        }
        push(jb, static_cast<std::uint16_t>(c.frames_to_start - 1));
        EXPECT_EQ(jb.pull(out), 1) << c.target_ms;
        EXPECT_TRUE(jb.playing());
        EXPECT_EQ(jb.stats().waiting, c.frames_to_start - 1);
    }
    // A pull of the wrong length is silenced and changes nothing.
    auto jb = make();
    push(jb, 0);
    push(jb, 1);
    std::vector<float> wrong(100, 1.0f);
    EXPECT_EQ(jb.pull(wrong), 0);
    EXPECT_EQ(wrong[0], 0.0f);
    EXPECT_FALSE(jb.playing());
}

TEST(JitterBuffer, FramesArrivingOutOfOrderBeforePlaybackPlayInOrder) {
    auto jb = make(30.0f);
    push(jb, 3);
    push(jb, 1);
    push(jb, 2);
    std::vector<float> out(kFrame);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(jb.pull(out), 1) << i;
    EXPECT_EQ(jb.expected(), 4);
    EXPECT_EQ(jb.stats().lost + jb.stats().underruns, 0u);
}

TEST(JitterBuffer, SequenceEventsWhilePlaying) {
    struct Case {
        const char* name;
        std::vector<std::uint16_t> after;  // pushed after 10..11 and two pulls
        std::uint64_t late, duplicates, resets;
        bool playing;
        std::uint16_t expected;
    };
    const std::vector<Case> cases = {
        {"three late frames are dropped", {5, 6, 7}, 3, 0, 0, true, 12},
        {"the fourth late frame restarts at itself", {5, 6, 7, 8}, 4, 0, 1, false, 8},
        {"a jump of 64 restarts", {12 + 64}, 0, 0, 1, false, 76},
        {"a jump of 63 is buffered", {12 + 63}, 0, 0, 0, true, 12},
        {"a repeated frame counts once", {12, 12}, 0, 1, 0, true, 12},
    };
    for (const Case& c : cases) {
        auto jb = make(20.0f);
        std::vector<float> out(kFrame);
        push(jb, 10);
        push(jb, 11);
        jb.pull(out);
        jb.pull(out);
        for (std::uint16_t s : c.after) push(jb, s);
        EXPECT_EQ(jb.stats().late, c.late) << c.name;
        EXPECT_EQ(jb.stats().duplicates, c.duplicates) << c.name;
        EXPECT_EQ(jb.stats().resets, c.resets) << c.name;
        EXPECT_EQ(jb.playing(), c.playing) << c.name;
        EXPECT_EQ(jb.expected(), c.expected) << c.name;
    }
}

TEST(JitterBuffer, SixtyOneEmptyPullsResetTheBuffer) {
    auto jb = make(10.0f);
    std::vector<float> out(kFrame);
    push(jb, 0);
    EXPECT_EQ(jb.pull(out), 1);
    for (int i = 1; i <= 60; ++i) EXPECT_EQ(jb.pull(out), 2) << i;
    EXPECT_EQ(jb.stats().underruns, 60u);
    std::fill(out.begin(), out.end(), 1.0f);
    EXPECT_EQ(jb.pull(out), 0);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float s) { return s == 0.0f; }));
    EXPECT_EQ(jb.stats().resets, 1u);
    EXPECT_FALSE(jb.playing());
    // The stream resumes afresh: the miss count starts over with it.
    push(jb, 500);
    EXPECT_EQ(jb.pull(out), 1);
    EXPECT_EQ(jb.pull(out), 2);
    EXPECT_EQ(jb.stats().resets, 1u);
}

TEST(JitterBuffer, ALostFrameIsConcealedAndCounted) {
    auto jb = make(20.0f);
    std::vector<float> out(kFrame);
    push(jb, 0);
    push(jb, 1);
    push(jb, 3);
    EXPECT_EQ(jb.pull(out), 1);
    EXPECT_EQ(jb.pull(out), 1);
    EXPECT_EQ(jb.pull(out), 2);  // frame 2 is missing while 3 is held
    EXPECT_EQ(jb.stats().lost, 1u);
    EXPECT_EQ(jb.stats().underruns, 0u);
}

// A 230 Hz tone cut into frames: frame k holds samples k·F .. k·F + F - 1.
std::vector<float> tone_frame(std::uint16_t k) {
    std::vector<float> f(kFrame);
    for (std::size_t i = 0; i < kFrame; ++i) {
        const double t = static_cast<double>(k * kFrame + i) / kRate;
        f[i] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 230.0 * t));
    }
    return f;
}

void push_tone(JitterBuffer& jb, std::uint16_t seq) {
    const auto f = tone_frame(seq);
    jb.push(seq, static_cast<std::uint32_t>(seq) * kFrame, std::span<const float>(f), 0);
}

// Checks what the buffer plays, sample by sample, against the frames it must
// hand its resampler: during the first 100 pulls the ratio stays at 1 and
// each pull consumes one frame, so a resampler of the test's own, fed with the
// expected frames, gives the expected output.
class Listener {
public:
    explicit Listener(JitterBuffer& jb) : jb_(jb), rs_(*Resampler::create(kFrame, 1.02)) {}

    void expect_next(const std::vector<float>& frame) {
        ASSERT_EQ(rs_.input_needed(), kFrame);
        std::vector<float> want(kFrame), got(kFrame);
        rs_.process(frame, want);
        jb_.pull(got);
        for (std::size_t i = 0; i < kFrame; ++i) {
            ASSERT_FLOAT_EQ(got[i], want[i]) << "pull " << pulls_ << ", sample " << i;
        }
        ++pulls_;
    }

private:
    JitterBuffer& jb_;
    Resampler rs_;
    int pulls_ = 0;
};

TEST(JitterBuffer, TheFirstFrameAfterALossIsCrossFadedFromTheConcealment) {
    auto jb = make(20.0f);
    for (std::uint16_t s : {0, 1, 3, 4}) push_tone(jb, s);
    // The same concealment, run beside the buffer, gives the continuation that
    // the real frame 3 fades in from over 40 samples (min(F, R/400, 128)).
    Plc plc(kRate);
    std::vector<float> concealed(kFrame);
    plc.accept(tone_frame(0));
    plc.accept(tone_frame(1));
    plc.generate(concealed);
    auto third = tone_frame(3);
    ASSERT_GT(std::abs(plc.continuation(0) - third[0]), 0.02f) << "the fade must bridge a visible step";
    for (std::size_t i = 0; i < 40; ++i) {
        const float w = static_cast<float>(i + 1) / 40.0f;
        third[i] = (1.0f - w) * plc.continuation(i) + w * third[i];
    }
    Listener ear(jb);
    for (const auto& f : {tone_frame(0), tone_frame(1), concealed, third, tone_frame(4)}) ear.expect_next(f);
    EXPECT_EQ(jb.stats().lost, 1u);
}

TEST(JitterBuffer, TheFirstFrameAfterDroppedOnesFadesIn) {
    auto jb = make(20.0f);
    push_tone(jb, 0);
    push_tone(jb, 1);
    Listener ear(jb);
    ear.expect_next(tone_frame(0));
    // A burst up to frame 12 puts the depth over target + 60 ms: the pull
    // that plays frame 1 drops frames 2, 3 and 4, and frame 5 fades in over
    // 40 samples (min(F, R/400)).
    for (std::uint16_t s = 2; s <= 12; ++s) push_tone(jb, s);
    ear.expect_next(tone_frame(1));
    EXPECT_EQ(jb.stats().dropped, 3u);
    auto fifth = tone_frame(5);
    for (std::size_t i = 0; i < 40; ++i) fifth[i] *= static_cast<float>(i + 1) / 40.0f;
    ear.expect_next(fifth);
    ear.expect_next(tone_frame(6));
    EXPECT_EQ(jb.stats().lost + jb.stats().underruns, 0u);
}

// A sender on a steady 10 ms cadence of its own clock, `ppm` fast against the
// receiver's, with `jitter_us` of alternating arrival delay; the receiver pulls
// every 10 ms. Returns the mean resampling ratio from `from_s` on.
double stream(JitterBuffer& jb, double ppm, std::uint64_t jitter_us, double seconds, double from_s = 0.0) {
    double ratio_sum = 0.0;
    std::size_t ratio_count = 0;
    std::vector<float> out(kFrame);
    const double period_us = 10000.0 / (1.0 + ppm * 1e-6);
    std::uint32_t seq = 0;
    for (std::uint64_t now = 0; now < static_cast<std::uint64_t>(seconds * 1e6); now += 10000) {
        while (static_cast<double>(seq) * period_us <= static_cast<double>(now)) {
            const auto arrival = static_cast<std::uint64_t>(static_cast<double>(seq) * period_us) +
                                 (seq % 2 == 1 ? jitter_us : 0);
            push(jb, static_cast<std::uint16_t>(seq), arrival);
            ++seq;
        }
        jb.pull(out);
        if (static_cast<double>(now) >= from_s * 1e6) {
            ratio_sum += jb.ratio();
            ++ratio_count;
        }
    }
    return ratio_count > 0 ? ratio_sum / static_cast<double>(ratio_count) : 0.0;
}

TEST(JitterBuffer, AFastSenderIsMeasuredAndSlowsTheRatio) {
    auto jb = make(20.0f);
    // The depth moves by whole frames as the extra frames arrive, so the ratio
    // swings around its mean; the mean after 12 s carries the skew.
    const double mean_ratio = stream(jb, 1000.0, 0, 30.0, 12.0);
    EXPECT_NEAR(jb.skew_ppm(), 1000.0, 30.0);
    EXPECT_NEAR(mean_ratio, 0.999, 0.0002);
    EXPECT_EQ(jb.stats().resets, 0u);
}

TEST(JitterBuffer, TheTargetFollowsThreeTimesTheJitterPlusTenMilliseconds) {
    struct Case {
        std::uint64_t jitter_us;  // alternate frames arrive this much later
        double target_ms;
    };
    // Alternating delays give |transit difference| = the delay, so jitter tends to it.
    for (const Case c : {Case{0, 20.0}, Case{4000, 22.0}, Case{8000, 34.0}, Case{12000, 46.0}}) {
        auto jb = make(20.0f);
        stream(jb, 0.0, c.jitter_us, 5.0);
        EXPECT_NEAR(jb.target_ms(), c.target_ms, 0.5) << c.jitter_us;
    }
}

TEST(JitterBuffer, AllocatesNothingPerPull) {
    auto jb = make(20.0f);
    std::vector<float> out(kFrame);
    push(jb, 0);
    push(jb, 1);
    vlmx::testing::AllocationScope scope;
    for (std::uint16_t s = 2; s < 2000; ++s) {
        if (s % 7 != 0) push(jb, s, s * 10000ull);
        jb.pull(out);
    }
    EXPECT_EQ(scope.count(), 0u);
}

}  // namespace
}  // namespace room::jitter
