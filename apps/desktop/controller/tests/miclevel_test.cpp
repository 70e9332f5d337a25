// The microphone-level warning from sequences of engine counters, one update
// per 10 ms hop.
#include "controller/devices/miclevel.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using api::MicLevel;
using miclevel::MicLevelTracker;

// Feeds hops of one kind: each advances the clock by 10 ms and the counters
// as the engine would.
class Feeder {
public:
    // Keeps a reference, so the tracker must outlive the feeder. The clock starts at zero and the
    // counters are running totals, so one tracker should be fed by one feeder.
    explicit Feeder(MicLevelTracker& tracker) : tracker_(tracker) {}

    // Returns the level after the last hop, or the current level when `hops` is zero. The hop
    // counter grows across calls and is not cleared, so the tracker has to work from the
    // difference between two updates.
    MicLevel speech(int hops, float level_db) {
        MicLevel level = tracker_.level();
        for (int i = 0; i < hops; ++i) {
            ++in_.speech_hops;
            in_.speech_level_db = level_db;
            level = step();
        }
        return level;
    }
    // Sends the same counters again while the clock moves on, so time passes without speech or
    // clipping. A length that is not a multiple of 10 ms rounds up: 15ms makes two steps.
    MicLevel silence(std::chrono::milliseconds how_long) {
        MicLevel level = tracker_.level();
        for (auto t = 0ms; t < how_long; t += 10ms) level = step();
        return level;
    }
    // One clip episode of `hops` hot hops.
    MicLevel clip(int hops) {
        // The whole episode arrives in a single update, so the clock moves 10 ms even when `hops`
        // is 100.
        ++in_.hot_episodes;
        in_.hot_hops += static_cast<std::uint64_t>(hops);
        return step();
    }
    MicLevel step() {
        // The clock moves before the update, so the first update carries 10 ms, not zero.
        now_ += 10ms;
        return tracker_.update(now_, in_);
    }

private:
    MicLevelTracker& tracker_;
    miclevel::Inputs in_;
    std::chrono::nanoseconds now_{0};
};

// The tracker's argument is the hop length in seconds, so 499 hops make 4.99 s and hop 500 reaches
// the limit of 5.00 s. The limit itself already counts as quiet.
TEST(MicLevelTracker, QuietAfterFiveSecondsOfSpeechBelowMinus46) {
    MicLevelTracker tracker(0.01);
    Feeder feed(tracker);
    // The first update just sets the starting counters and cannot change the level. Without this
    // step the first speech hop would be used up as that baseline and the count would come out one
    // hop short.
    feed.step();
    EXPECT_EQ(feed.speech(499, -50.0f), MicLevel::None) << "4.99 s of quiet speech";
    EXPECT_EQ(feed.speech(1, -50.0f), MicLevel::Quiet) << "5.00 s";
}

TEST(MicLevelTracker, SpeechBetweenMinus46AndMinus42NeitherAddsNorResets) {
    MicLevelTracker tracker(0.01);
    Feeder feed(tracker);
    feed.step();
    feed.speech(300, -50.0f);
    // Ten seconds at -44 dB leave the 3.00 s gathered so far untouched: 300 + 199 hops are still
    // 4.99 s, and one more makes 5.00 s. Had the middle band added, this line would already warn.
    EXPECT_EQ(feed.speech(1000, -44.0f), MicLevel::None);
    EXPECT_EQ(feed.speech(199, -50.0f), MicLevel::None) << "4.99 s in all";
    EXPECT_EQ(feed.speech(1, -50.0f), MicLevel::Quiet);
}

TEST(MicLevelTracker, LoudSpeechResetsTheQuietCount) {
    MicLevelTracker tracker(0.01);
    Feeder feed(tracker);
    feed.step();
    feed.speech(400, -50.0f);
    // A single hop at exactly -42 dB is enough to reset. Without the reset, 400 + 499 quiet hops
    // would be 8.99 s and the next check would see Quiet.
    feed.speech(1, -42.0f);
    EXPECT_EQ(feed.speech(499, -50.0f), MicLevel::None);
}

struct ClearCase {
    std::string name;
    // Runs once the tracker is already Quiet; the level it returns is the one compared with
    // `want`.
    std::function<MicLevel(Feeder&)> then;
    MicLevel want;
};

class QuietClears : public testing::TestWithParam<ClearCase> {};

TEST_P(QuietClears, AsTheRulesSay) {
    MicLevelTracker tracker(0.01);
    Feeder feed(tracker);
    feed.step();
    // Stops the case if the warning was not raised, because a case that wants None would otherwise
    // pass without clearing anything.
    ASSERT_EQ(feed.speech(500, -50.0f), MicLevel::Quiet);
    EXPECT_EQ(GetParam().then(feed), GetParam().want);
}

// The cases sit on both sides of each limit. A hop at -42 dB clears the warning, while -43 dB
// falls in the neutral band and keeps it. Silence of exactly 20.00 s since the last speech hop
// keeps it, and 20.02 s clears it.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuietClears,
    testing::Values(ClearCase{"voicedHop", [](Feeder& f) { return f.speech(1, -42.0f); }, MicLevel::None},
                    ClearCase{"hopAtMinus43", [](Feeder& f) { return f.speech(1, -43.0f); }, MicLevel::Quiet},
                    ClearCase{"silence20s", [](Feeder& f) { return f.silence(20000ms); }, MicLevel::Quiet},
                    ClearCase{"silenceOver20s", [](Feeder& f) { return f.silence(20020ms); },
                              MicLevel::None}),
    [](const auto& info) { return info.param.name; });

// The clips land at 20 ms, 1030 ms and 2040 ms, so all three fall within about two seconds. One
// hot hop apiece keeps the hot-hop limit out of play, leaving the episode count as the cause.
TEST(MicLevelTracker, LoudAfterMoreThanTwoEpisodesInFiveSeconds) {
    MicLevelTracker tracker(0.01);
    Feeder feed(tracker);
    feed.step();
    EXPECT_EQ(feed.clip(1), MicLevel::None);
    feed.silence(1000ms);
    EXPECT_EQ(feed.clip(1), MicLevel::None) << "two episodes";
    feed.silence(1000ms);
    EXPECT_EQ(feed.clip(1), MicLevel::Loud) << "the third";
}

TEST(MicLevelTracker, EpisodesOlderThanFiveSecondsDoNotCount) {
    MicLevelTracker tracker(0.01);
    Feeder feed(tracker);
    feed.step();
    feed.clip(1);
    feed.clip(1);
    // The first two clips are at 20 ms and 30 ms and the third comes at 5140 ms. By then they are
    // 5.12 s and 5.11 s old, so just one episode counts.
    feed.silence(5100ms);
    EXPECT_EQ(feed.clip(1), MicLevel::None);
}

TEST(MicLevelTracker, LoudAfterMoreThan99HotHopsInOneEpisode) {
    MicLevelTracker tracker(0.01);
    Feeder feed(tracker);
    feed.step();
    EXPECT_EQ(feed.clip(99), MicLevel::None);
    // A fresh tracker, with its own baseline step, keeps the 99 hops above from adding to these
    // 100. One episode is far below the episode limit, so the hot hops alone raise the warning.
    MicLevelTracker second(0.01);
    Feeder again(second);
    again.step();
    EXPECT_EQ(again.clip(100), MicLevel::Loud);
}

TEST(MicLevelTracker, LoudClearsEightSecondsAfterTheLastClipNotFive) {
    MicLevelTracker tracker(0.01);
    Feeder feed(tracker);
    feed.step();
    ASSERT_EQ(feed.clip(100), MicLevel::Loud);
    // Six seconds is past the five-second counting window, yet the warning holds: clearing has its
    // own, longer limit. The next two calls bring the time since the clip to 8.00 s and then 8.02
    // s.
    EXPECT_EQ(feed.silence(6000ms), MicLevel::Loud);
    EXPECT_EQ(feed.silence(2000ms), MicLevel::Loud) << "exactly 8 s";
    EXPECT_EQ(feed.silence(20ms), MicLevel::None);
}

// Measured from zero, these counters would pass both the quiet and the loud limits, so None shows
// that the first update is taken as a baseline. A reset asks for a new baseline, and a hop length
// of zero is raised to 0.0001 s.
TEST(MicLevelTracker, TheFirstUpdateAfterAResetNeverChangesTheLevel) {
    MicLevelTracker tracker(0.01);
    miclevel::Inputs in{
        .speech_hops = 10000, .hot_hops = 5000, .hot_episodes = 50, .speech_level_db = -60.0f};
    EXPECT_EQ(tracker.update(1s, in), MicLevel::None);
    tracker.reset(0.0);
    EXPECT_EQ(tracker.hop_seconds(), 0.0001);
    EXPECT_EQ(tracker.update(2s, in), MicLevel::None);
}

}  // namespace
