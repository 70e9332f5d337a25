/*
 * Evens out the arrival of audio frames so that they can be played at a steady pace despite
 * jitter, loss and a sender clock of slightly different speed. push files frames in a ring by
 * sequence number and measures their timing; pull moves them in order, with concealment for
 * missing ones, through a sample FIFO and a resampler. While playing, pull also steers the
 * buffered depth towards a target by changing the resampling ratio, inserting concealment or
 * dropping frames. Both share expected_, the next number to play, and highest_, the newest
 * received, without a lock, so calls must not overlap.
 */
#include "room/jitter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace room::jitter {
namespace {

// Tags are compared with 16-bit sequence numbers, so this wider value can never match a real one.
constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
constexpr double kMaxRatio = 1.02;

// Signed distance from b to a that survives wraparound: a = 2 and b = 65534 give 4, swapped they
// give -4. A plain comparison would take the packets after a wrap for old ones.
std::int16_t diff16(std::uint16_t a, std::uint16_t b) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(a - b));
}

}  // namespace

std::expected<JitterBuffer, error::Error> JitterBuffer::create(std::uint32_t sample_rate, bool adaptive,
                                                               const clock::PiConfig& drift, float target_ms,
                                                               float max_ms) {
    auto rs = Resampler::create(sample_rate / 100, kMaxRatio);
    if (!rs) return std::unexpected(rs.error());
    return JitterBuffer(sample_rate, adaptive, drift, target_ms, max_ms, std::move(*rs));
}

// Millisecond settings become samples here: 40 ms at 48000 Hz is 1920. A frame is 10 ms, and the
// maximum is capped at ten frames whatever max_ms says. Buffer sizes are computed from frame_ and
// resampler_, so those members must be initialised before the buffers.
JitterBuffer::JitterBuffer(std::uint32_t sample_rate, bool adaptive, const clock::PiConfig& drift,
                           float target_ms, float max_ms, Resampler resampler)
    : frame_(sample_rate / 100),
      rate_(sample_rate),
      ring_(kSlots * frame_, 0.0f),
      tags_(kSlots, kEmpty),
      fifo_(40 * frame_, 0.0f),
      resampler_(std::move(resampler)),
      staging_(std::max(resampler_.max_input(), 2 * frame_), 0.0f),
      scratch_(frame_, 0.0f),
      plc_(sample_rate),
      window_min_(std::numeric_limits<double>::max()),
      adaptive_(adaptive),
      base_target_(target_ms * static_cast<float>(sample_rate) / 1000.0f),
      maximum_(
          std::min(max_ms * static_cast<float>(sample_rate) / 1000.0f, 10.0f * static_cast<float>(frame_))),
      target_(base_target_),
      pi_(drift, sample_rate) {
    skew_history_.reserve(kSkewPoints);
    pi_.restart(base_target_);
}

// Counts the FIFO plus whole frames from expected_ to highest_, gaps included. With expected_ 10
// and highest_ 12 that is three frames; once playback has passed highest_ it is none.
double JitterBuffer::depth() const {
    const double frames = started_ ? std::max<int>(diff16(highest_, expected_), -1) + 1 : 0;
    return static_cast<double>(fifo_fill_) + static_cast<double>(frame_) * frames;
}

// The minus sign puts both sources on one scale, because pull feeds a positive skew into the ratio
// as a negative term. The integral serves until push has a regression result.
double JitterBuffer::drift_ppm() const {
    return skew_valid_ ? std::clamp(skew_, -1500.0, 1500.0) : -pi_.integral * 1e6;
}

double JitterBuffer::skew_ppm() const { return skew_valid_ ? std::clamp(skew_, -1500.0, 1500.0) : 0.0; }

void JitterBuffer::empty_ring() {
    std::fill(tags_.begin(), tags_.end(), kEmpty);
    filled_ = 0;
    fifo_read_ = fifo_fill_ = 0;
}

// When the FIFO is full, the write position equals fifo_read_, so each new sample replaces the
// oldest one and the read position moves on.
void JitterBuffer::fifo_write(std::span<const float> s) {
    const std::size_t cap = fifo_.size();
    std::size_t write = fifo_read_ + fifo_fill_;
    if (write >= cap) write -= cap;
    for (float v : s) {
        fifo_[write] = v;
        if (++write == cap) write = 0;
        if (fifo_fill_ == cap) {
            if (++fifo_read_ == cap) fifo_read_ = 0;
        } else {
            ++fifo_fill_;
        }
    }
}

// Does not check the fill level: the caller must have at least s.size() samples buffered, which
// the loop in pull ensures.
void JitterBuffer::fifo_read(std::span<float> s) {
    for (float& v : s) {
        v = fifo_[fifo_read_];
        if (++fifo_read_ == fifo_.size()) fifo_read_ = 0;
    }
    fifo_fill_ -= s.size();
}

// Starts again at seq after a break in the numbering. Unlike reset, it keeps the jitter estimate,
// the skew history and the current target, so what was learned about the stream stays in use.
void JitterBuffer::restart(std::uint16_t seq) {
    ++stats_.resets;
    empty_ring();
    expected_ = highest_ = seq;
    playing_ = false;
    misses_ = 0;
    concealed_last_ = false;
    warmup_pulls_ = 0;
    warmup_sum_ = depth_offset_ = 0.0;
    pi_.smooth1 = pi_.smooth2 = target_;
    pi_.integral = pi_.output = 0.0;
    resampler_.reset();
    resampler_.set_ratio_now(1.0);
}

void JitterBuffer::reset() {
    empty_ring();
    started_ = playing_ = concealed_last_ = false;
    misses_ = 0;
    have_first_ = have_previous_ = false;
    previous_transit_ = jitter_ = 0.0;
    window_start_ = 0.0;
    window_min_ = std::numeric_limits<double>::max();
    window_count_ = 0;
    skew_history_.clear();
    skew_ = 0.0;
    skew_valid_ = false;
    target_ = base_target_;
    warmup_pulls_ = 0;
    warmup_sum_ = depth_offset_ = 0.0;
    pi_.restart(base_target_);
    resampler_.set_ratio_now(1.0);
    resampler_.reset();
    plc_.accept(scratch_);
}

void JitterBuffer::push(std::uint16_t seq, std::uint32_t timestamp,
                        std::optional<std::span<const float>> samples, std::uint64_t arrival_us) {
    ++stats_.received;
    if (!have_first_) {
        have_first_ = true;
        first_arrival_ = arrival_us;
        first_timestamp_ = timestamp;
    } else {
        const double since_ms =
            (static_cast<double>(arrival_us) - static_cast<double>(first_arrival_)) / 1000.0;
        // The signed cast keeps the difference right when the timestamp wraps, and makes it
        // negative for a packet older than the first.
        const auto ts = static_cast<std::int32_t>(timestamp - first_timestamp_);
        // Arrival time minus media time, relative to the first packet. At 48000 Hz, a packet 25 ms
        // after the first with a timestamp 960 higher (20 ms) has a transit of 5 ms.
        const double transit = since_ms - static_cast<double>(ts) * 1000.0 / rate_;
        // Moves one sixteenth of the way to the newest change in transit: from 0, a jump of 16 ms
        // raises the estimate to 1 ms.
        if (have_previous_) jitter_ += (std::abs(transit - previous_transit_) - jitter_) * 0.0625;
        previous_transit_ = transit;
        have_previous_ = true;

        if (window_count_ == 0) window_start_ = since_ms;
        // Queueing can only add delay, so the smallest transit of a window is the best hint of the
        // clock offset. Each window of at least a second yields one point for the line fit.
        window_min_ = std::min(window_min_, transit);
        ++window_count_;
        if (since_ms - window_start_ >= 1000.0) {
            if (skew_history_.size() == kSkewPoints) skew_history_.erase(skew_history_.begin());
            skew_history_.push_back({window_start_ + 500.0, window_min_});
            window_min_ = std::numeric_limits<double>::max();
            window_count_ = 0;
            if (skew_history_.size() >= 12) {
                double mx = 0.0, my = 0.0;
                for (const Point& p : skew_history_) {
                    mx += p.time_ms;
                    my += p.min_transit_ms;
                }
                mx /= static_cast<double>(skew_history_.size());
                my /= static_cast<double>(skew_history_.size());
                double sxy = 0.0, sxx = 0.0;
                for (const Point& p : skew_history_) {
                    sxy += (p.time_ms - mx) * (p.min_transit_ms - my);
                    sxx += (p.time_ms - mx) * (p.time_ms - mx);
                }
                if (sxx > 0.0) {
                    // A least-squares slope turned into parts per million. If the minimum transit
                    // falls by 0.1 ms per second, the slope is -0.0001 and the skew is +100: the
                    // sender's clock runs fast.
                    skew_ = -(sxy / sxx) * 1e6;
                    skew_valid_ = true;
                }
            }
        }
    }

    if (!started_) {
        started_ = true;
        expected_ = highest_ = seq;
    } else {
        const std::int16_t d = diff16(seq, expected_);
        if (d < 0 && !playing_) {
            // Before playback starts, a packet up to 31 numbers early can still move the starting
            // point back, so reordering at the start costs nothing.
            if (d >= -31) expected_ = seq;
        } else if (d < 0) {
            ++stats_.late;
            ++late_in_row_;
            // Up to three late packets in a row are discarded, and in adaptive mode they may raise
            // the target by half a frame, with more than 20 pulls between raises. A fourth means
            // that the sender's numbering has moved back, so playback restarts there.
            if (late_in_row_ <= 3) {
                if (adaptive_ && since_raise_ > 20) {
                    target_ = std::min(target_ + static_cast<float>(frame_) / 2.0f, maximum_);
                    since_raise_ = 0;
                }
                return;
            }
            restart(seq);
        } else if (d >= 64) {
            restart(seq);
        } else {
            late_in_row_ = 0;
        }
    }

    if (diff16(seq, highest_) > 0) {
        highest_ = seq;
        new_highest_ = true;
    }

    const std::size_t slot = seq % kSlots;
    if (tags_[slot] == seq) {
        ++stats_.duplicates;
        return;
    }
    // The slot still holds a different number, which is about to be overwritten; without this,
    // filled_ would count the slot twice.
    if (tags_[slot] != kEmpty) --filled_;
    float* dst = ring_.data() + slot * frame_;
    if (samples && samples->size() >= frame_) {
        std::copy_n(samples->begin(), frame_, dst);
    } else {
        // A packet without usable samples is stored as silence and later plays as a received
        // frame, not as a loss.
        std::fill_n(dst, frame_, 0.0f);
    }
    tags_[slot] = seq;
    ++filled_;
}

// Leaves expected_ alone. The caller advances it when the frame replaces a missing one, and does
// not when the frame is extra.
void JitterBuffer::conceal_into_fifo() {
    plc_.generate(scratch_);
    fifo_write(scratch_);
    concealed_last_ = true;
}

void JitterBuffer::take_real_frame(std::size_t slot) {
    std::copy_n(ring_.data() + slot * frame_, frame_, scratch_.data());
    tags_[slot] = kEmpty;
    --filled_;
    ++expected_;
    // Length of the transition, 2.5 ms: 120 samples at 48000 Hz.
    const std::size_t l = std::min<std::size_t>(frame_, static_cast<std::size_t>(rate_) / 400);
    // After concealment the real frame is blended in from the continued concealment signal, its
    // weight rising from 1/k to 1. After a drop there is nothing to blend with, so the frame fades
    // in. Either way a jump in the waveform, heard as a click, is avoided.
    if (concealed_last_) {
        const std::size_t k = std::min<std::size_t>(l, 128);
        for (std::size_t i = 0; i < k; ++i) {
            const float w = static_cast<float>(i + 1) / static_cast<float>(k);
            scratch_[i] = (1.0f - w) * plc_.continuation(i) + w * scratch_[i];
        }
    } else if (dropped_last_) {
        for (std::size_t i = 0; i < l; ++i) scratch_[i] *= static_cast<float>(i + 1) / static_cast<float>(l);
    }
    concealed_last_ = dropped_last_ = false;
    misses_ = 0;
    plc_.accept(scratch_);
    fifo_write(scratch_);
}

// Returns 0 for silence while not playing, 1 for a normal block and 2 if a lost or overdue frame
// was concealed. Output must be exactly one frame long, otherwise it is silenced and no state
// changes.
std::uint8_t JitterBuffer::pull(std::span<float> output) {
    const auto silence = [&] {
        std::fill(output.begin(), output.end(), 0.0f);
        return std::uint8_t{0};
    };
    if (output.size() != frame_) return silence();
    if (!playing_) {
        // Counts frames really stored, not depth(), so gaps do not help to start playback. A
        // target of 1440 samples with 480-sample frames needs three.
        if (started_ && static_cast<double>(target_) <= static_cast<double>(frame_ * filled_)) {
            playing_ = true;
            warmup_pulls_ = 0;
            warmup_sum_ = depth_offset_ = 0.0;
            pi_.smooth1 = pi_.smooth2 = target_;
            pi_.integral = pi_.output = 0.0;
        } else {
            ++stats_.waiting;
            return silence();
        }
    }
    if (since_raise_ < std::numeric_limits<std::uint32_t>::max()) ++since_raise_;
    if (since_stretch_ < std::numeric_limits<std::uint32_t>::max()) ++since_stretch_;
    const std::uint64_t missing_before = stats_.lost + stats_.underruns;

    const std::size_t needed = resampler_.input_needed();
    while (fifo_fill_ < needed) {
        const std::size_t slot = expected_ % kSlots;
        if (tags_[slot] == expected_) {
            take_real_frame(slot);
            continue;
        }
        conceal_into_fifo();
        // If something newer has arrived, this frame is a gap in the stream; otherwise the buffer
        // has run dry. Only the second case counts towards giving up, at the 61st miss without a
        // real frame between, after which the next push sets a new start.
        if (diff16(highest_, expected_) > 0) {
            ++stats_.lost;
        } else {
            ++stats_.underruns;
            if (++misses_ > 60) {
                started_ = playing_ = false;
                empty_ring();
                misses_ = 0;
                ++stats_.resets;
                return silence();
            }
        }
        ++expected_;
    }

    fifo_read(std::span(staging_).first(needed));
    const std::size_t produced = resampler_.process(std::span(staging_).first(needed), output);
    std::fill(output.begin() + static_cast<std::ptrdiff_t>(std::min(produced, output.size())), output.end(),
              0.0f);

    const auto f = static_cast<float>(frame_);
    if (adaptive_) {
        // A jitter of 10 ms asks for 40 ms, unless the base target is higher. The target climbs by
        // 1% of a frame per pull, but falls by just 0.5 ms for every 1000 pulls that find it
        // clearly too high.
        const double t_ms =
            std::max(3.0 * jitter_ + 10.0, static_cast<double>(base_target_) * 1000.0 / rate_);
        const float t = std::min(static_cast<float>(t_ms * rate_ / 1000.0), maximum_);
        if (t > target_) {
            target_ = std::min(target_ + 0.01f * f, t);
        } else if (target_ > t + 0.5f * f && ++above_ >= 1000) {
            above_ = 0;
            target_ = std::max(target_ - 0.0005f * static_cast<float>(rate_), t);
        }
    }

    // Too shallow by more than 0.7 of a frame: an extra concealment frame adds depth faster than
    // the resampler could. The gap of over 30 pulls keeps such insertions apart.
    if (warmup_pulls_ >= 100 && depth() + 0.7 * f < depth_offset_ + target_ && since_stretch_ > 30) {
        conceal_into_fifo();
        ++stats_.stretched;
        since_stretch_ = 0;
    }

    const double high = target_ + std::max(4.0 * f, 0.06 * rate_);
    // Too deep: discards the oldest stored frame and skips any gap before it, until the depth is
    // back under the limit. At least one frame stays in the ring.
    while (depth() > high && filled_ >= 2) {
        bool found = false;
        for (std::size_t i = 0; i < kSlots; ++i) {
            const auto seq = static_cast<std::uint16_t>(expected_ + i);
            const std::size_t slot = seq % kSlots;
            if (tags_[slot] == seq) {
                tags_[slot] = kEmpty;
                --filled_;
                expected_ = static_cast<std::uint16_t>(seq + 1);
                ++stats_.dropped;
                dropped_last_ = true;
                found = true;
                break;
            }
        }
        if (!found) break;
    }

    if (warmup_pulls_ < 100) {
        warmup_sum_ += depth();
        if (++warmup_pulls_ == 100) {
            const double mean = warmup_sum_ / 100.0;
            // Keeps the difference between the average depth of the first 100 pulls and the
            // target, so that the controller starts from the depth it finds instead of pulling
            // hard towards the bare target.
            depth_offset_ = mean - target_;
            pi_.restart(mean);
        }
    } else {
        pi_.setpoint = depth_offset_ + target_;
        // Depth jumps up with arrivals and sinks between them. Measuring it just after a new
        // highest packet keeps that sawtooth out of the controller; in other pulls the last value
        // is used again.
        if (new_highest_) measured_depth_ = depth();
        new_highest_ = false;
        double skew_term = 0.0;
        if (skew_valid_) {
            // The measured skew is applied directly, +200 ppm giving -0.0002, and the integral is
            // held within 100 ppm so that it does not build up the same correction a second time.
            skew_term = -std::clamp(skew_, -1500.0, 1500.0) * 1e-6;
            pi_.integral = std::clamp(pi_.integral, -1e-4, 1e-4);
            pi_.integral_limit = 1e-4;
        }
        const double correction = pi_.update(measured_depth_);
        const double relative = 1.0 + std::clamp(skew_term + correction, -0.02, 0.02);
        // A value that is not finite or lies outside the range the resampler was created for
        // leaves the previous ratio in force.
        if (std::isfinite(relative) && relative > 0.0 && relative >= 1.0 / kMaxRatio &&
            relative <= kMaxRatio) {
            resampler_.set_ratio(relative);
        }
    }
    return stats_.lost + stats_.underruns > missing_before ? 2 : 1;
}

}  // namespace room::jitter
