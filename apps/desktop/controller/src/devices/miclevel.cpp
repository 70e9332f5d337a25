/*
 * Turns running counters of hot and speech hops into one microphone verdict: None, Quiet or Loud.
 * An update compares the counters with those of the previous call, keeps recent clipping in a time
 * window and adds up the seconds of quiet speech. Loud wins over the other verdicts; Quiet and
 * Loud then hold until their own release condition is met. reset starts over and sets the hop
 * length that turns hops into seconds.
 */
#include "controller/devices/miclevel.hpp"

#include <algorithm>

namespace miclevel {

using namespace std::chrono_literals;
using api::MicLevel;

namespace {

constexpr auto kWindow = 5s;
constexpr auto kLoudHold = 8s;
constexpr auto kSpeechStale = 20s;
// Speech between this level and the next, such as -44 dB, neither adds to the quiet time nor
// clears it, so a voice near one limit does not flip the verdict.
constexpr float kQuietBelowDb = -46.0f;
constexpr float kVoicedFromDb = -42.0f;
constexpr double kQuietAfterSeconds = 5.0;
// Hop durations such as 0.01 s are not exact in binary: 500 of them add up
// to a hair under 5 s. Sums within this of the limit count as reaching it.
constexpr double kSumTolerance = 1e-9;

// A counter that went back counts as no progress instead of wrapping to a huge unsigned number.
std::uint64_t advance(std::uint64_t now, std::uint64_t before) { return now >= before ? now - before : 0; }

}  // namespace

void MicLevelTracker::reset(double hop_seconds) {
    window_.clear();
    last_.reset();
    last_hot_.reset();
    last_speech_.reset();
    hop_seconds_ = std::max(hop_seconds, 0.0001);
    quiet_seconds_ = 0.0;
    level_ = MicLevel::None;
}

MicLevel MicLevelTracker::update(std::chrono::nanoseconds now, const Inputs& in) {
    if (!last_) {
        last_ = Sample{now, in};
        return level_;
    }
    const Inputs prev = last_->inputs;
    last_ = Sample{now, in};
    const std::uint64_t new_speech = advance(in.speech_hops, prev.speech_hops);

    // Entries dated after now (a clock that went back) stay.
    std::erase_if(window_, [&](const ClipEntry& e) { return e.time <= now && now - e.time > kWindow; });
    if (in.hot_hops > prev.hot_hops) {
        window_.push_back({now, advance(in.hot_episodes, prev.hot_episodes), in.hot_hops - prev.hot_hops});
        last_hot_ = now;
    }
    std::uint64_t episodes = 0;
    std::uint64_t hot = 0;
    for (const ClipEntry& e : window_) {
        episodes += e.episodes;
        hot += e.hot_hops;
    }
    // Three episodes or 100 hot hops within the window are enough. Two episodes with 40 and 59
    // hops make 99 and stay below both limits.
    const bool loud_now = episodes > 2 || hot > 99;

    bool voiced = false;
    bool stale = false;
    if (in.speech_hops > prev.speech_hops) {
        last_speech_ = now;
        if (in.speech_level_db > -120.0f) {
            if (in.speech_level_db < kQuietBelowDb) {
                quiet_seconds_ += hop_seconds_ * static_cast<double>(new_speech);
            } else if (in.speech_level_db >= kVoicedFromDb) {
                quiet_seconds_ = 0.0;
            }
        }
        voiced = in.speech_level_db >= kVoicedFromDb;
    } else {
        stale = !last_speech_ || now - *last_speech_ > kSpeechStale;
    }

    if (loud_now) {
        level_ = MicLevel::Loud;
    } else if (level_ == MicLevel::None) {
        level_ = quiet_seconds_ + kSumTolerance >= kQuietAfterSeconds ? MicLevel::Quiet : MicLevel::None;
    } else if (level_ == MicLevel::Quiet) {
        if (voiced || stale) {
            // With the sum cleared, the next Quiet verdict needs a full 5 s of quiet speech again.
            quiet_seconds_ = 0.0;
            level_ = MicLevel::None;
        }
    } else if (!last_hot_ || now - *last_hot_ > kLoudHold) {
        level_ = MicLevel::None;
    }
    return level_;
}

}  // namespace miclevel
