/*
 * Removes a known playback signal from a call signal, one 10 ms frame at a time. process() stores
 * the reference in a history ring, estimates its delay in the call, reads the history back at a
 * coarse delay and passes both to the echo canceller. A gain then lowers the output while echo is
 * expected, depending on the mode. Order matters, since the current frame's reference and activity
 * must be stored before they are looked up.
 */
#include "room/remover.hpp"

#include <algorithm>
#include <cmath>

namespace room::remover {

using echo_cancellation::canceller::EchoCanceller;
using echo_cancellation::delay::DelayEstimator;

std::expected<PlaybackRemover, error::Error> PlaybackRemover::create(const config::RoomConfig& room,
                                                                     const RemoverConfig& config) {
    auto canceller = EchoCanceller::create(room.sample_rate, room.sample_rate / 100);
    if (!canceller) return std::unexpected(error::Error(error::Echo{canceller.error()}));
    auto estimator = DelayEstimator::create(room.sample_rate, config.max_delay_ms);
    if (!estimator) return std::unexpected(error::Error(error::Echo{estimator.error()}));
    return PlaybackRemover(room, config, std::move(*canceller), std::move(*estimator));
}

// history_ covers the longest delay, 400 ms of margin and one frame; at 48 kHz with a 500 ms
// maximum that is 480 + 43200 = 43680 samples. A non-finite strength becomes 0.5.
PlaybackRemover::PlaybackRemover(const config::RoomConfig& room, const RemoverConfig& config,
                                 EchoCanceller canceller, DelayEstimator estimator)
    : canceller_(std::move(canceller)),
      estimator_(std::move(estimator)),
      history_(room.sample_rate / 100 +
                   static_cast<std::size_t>(std::llround(static_cast<double>(room.sample_rate) *
                                                         (config.max_delay_ms + 400.0) / 1000.0)),
               0.0f),
      delayed_(room.sample_rate / 100, 0.0f),
      previous_(room.sample_rate / 100, 0.0f),
      work_(room.sample_rate / 100, 0.0f),
      config_(config),
      frame_(room.sample_rate / 100),
      rate_(room.sample_rate) {
    canceller_.set_strength(std::isfinite(config.strength) ? std::clamp(config.strength, 0.0f, 1.0f) : 0.5f);
}

void PlaybackRemover::read_history(std::size_t delay, std::span<float> out) const {
    // Adding size twice keeps the unsigned subtraction from going below zero. With write_ = 0,
    // size 1000, delay 100 and a 10-sample frame, reading starts at 1890 % 1000 = 890 and stops
    // before 900.
    const std::size_t size = history_.size();
    // The newest sample sits just before write_; the frame ends `delay` before it.
    std::size_t pos = (write_ + size * 2 - delay - frame_) % size;
    for (std::size_t i = 0; i < frame_; ++i) {
        out[i] = history_[pos];
        if (++pos == size) pos = 0;
    }
}

// Above 380 ms the history delay is set 200 ms short of the estimate, leaving that part to the
// canceller: 500 ms gives 300 ms, or 14400 samples at 48 kHz. At or below 380 ms no history delay
// is used.
void PlaybackRemover::retarget(float d) {
    const bool far = d > 380.0f;
    const std::size_t next =
        far ? static_cast<std::size_t>(std::llround((static_cast<double>(d) - 200.0) * rate_ / 1000.0)) : 0;
    if (next == delay_) return;
    previous_delay_ = delay_;
    delay_ = next;
    crossfade_ = std::min<std::size_t>(frame_, static_cast<std::size_t>(std::llround(rate_ * 10.0 / 1000.0)));
    frames_since_change_ = 0;
}

bool PlaybackRemover::echo_expected() const {
    // Looks for playback in the frames around one echo delay ago: 120 ms gives w = 12 and checks 9
    // to 15 frames back, if the activity ring is that long.
    const float delay_ms = delay_known_ ? last_delay_ms_ : config_.default_delay_ms;
    const long w = std::clamp<long>(std::lround(delay_ms / 10.0f), 1, kActivityFrames - 1);
    const long from = std::clamp<long>(w - 3, 0, kActivityFrames - 1);
    const long to = std::clamp<long>(w + 3, 0, kActivityFrames - 1);
    for (long back = from; back <= to; ++back) {
        const std::size_t at =
            (activity_index_ + kActivityFrames - static_cast<std::size_t>(back)) % kActivityFrames;
        if (activity_[at]) return true;
    }
    return false;
}

void PlaybackRemover::process(std::span<const float> call, std::span<const float> reference,
                              std::span<float> output) {
    if (call.size() != frame_) return;  // the host core always passes one frame

    float energy = 0.0f;
    for (float x : reference) {
        history_[write_] = x;
        if (++write_ == history_.size()) write_ = 0;
        energy += x * x;
    }
    const bool playing = std::sqrt(energy / static_cast<float>(frame_)) > config_.active_rms;

    estimator_.push(call, reference);
    if (frames_since_change_ < UINT32_MAX) ++frames_since_change_;

    if (const auto& estimate = estimator_.estimate(); estimate.found) {
        const float d = estimate.delay_ms;
        delay_known_ = true;
        last_delay_ms_ = d;
        if (delay_ == 0) {
            if (d > 380.0f && frames_since_change_ > 100) retarget(d);
        } else {
            // left is the part of the delay the history does not cover. Leaving it alone between
            // 50 and 380 ms, and for about a second after a change, stops small estimate changes
            // from moving the delay back and forth.
            const float left = d - static_cast<float>(delay_) * 1000.0f / static_cast<float>(rate_);
            if (frames_since_change_ > 100 && (left < 50.0f || left > 380.0f)) retarget(d);
        }
    }

    read_history(delay_, delayed_);
    if (crossfade_ > 0) {
        read_history(previous_delay_, previous_);
        const auto k = static_cast<float>(crossfade_);
        for (std::size_t i = 0; i < crossfade_; ++i) {
            const float w = static_cast<float>(i) / k;
            delayed_[i] = (1.0f - w) * previous_[i] + w * delayed_[i];
        }
        crossfade_ = 0;
    }

    std::copy(call.begin(), call.end(), work_.begin());
    canceller_.process(work_, delayed_);
    const auto& stats = canceller_.stats();
    erle_db_ = stats.erle_db;

    activity_[activity_index_] = playing || forced_active;
    // Runs before the index advances, so activity_index_ still names the current frame and back =
    // 0 means now.
    const bool expected = echo_expected();
    activity_index_ = (activity_index_ + 1) % kActivityFrames;

    float s = 0.0f;
    if (expected) {
        if (config_.mode == 2) {
            s = 1.0f;
        } else if (config_.mode == 1) {
            if (!stats.signal_active || stats.erle_db < config_.erle_threshold_db) {
                s = 1.0f;
            } else if (stats.double_talk) {
                s = config_.double_talk_fraction;
            }
        }
    }
    const float target = std::pow(10.0f, s * config_.depth_db / 20.0f);
    const float old = gain_;
    // Lowering covers half the gap per frame and recovery a tenth. With depth_db = -20 and s = 1
    // the target is 0.1, so a gain of 1.0 falls to 0.55; from 0.1 back toward 1.0 it climbs only
    // to 0.19.
    gain_ += (target - gain_) * (target < gain_ ? 0.5f : 0.1f);
    const std::size_t n = std::min(frame_, output.size());
    const float step = (gain_ - old) / static_cast<float>(frame_);
    for (std::size_t i = 0; i < n; ++i) output[i] = (old + static_cast<float>(i + 1) * step) * work_[i];
}

void PlaybackRemover::reset(EchoCanceller* fresh) {
    if (fresh) {
        std::swap(canceller_, *fresh);
        // After the swap fresh holds the old canceller, so its settings are copied from there and
        // the caller gets the old object back.
        canceller_.set_strength(fresh->strength());
        canceller_.set_active(fresh->active());
    }
    estimator_.reset();
    std::fill(history_.begin(), history_.end(), 0.0f);
    activity_.fill(false);
    delay_ = previous_delay_ = crossfade_ = 0;
    delay_known_ = false;
    gain_ = 1.0f;
    last_delay_ms_ = 0.0f;
}

}  // namespace room::remover
