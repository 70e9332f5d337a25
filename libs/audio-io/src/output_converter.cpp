/*
 * Resamples mono frames of a fixed size from the pipeline rate to the device rate and pushes them
 * into a playback ring whose fill it holds near a target. create() checks the settings, and the
 * constructor fills the ring with silence up to the target. push_frame() then does all the work
 * for one hop: it reads the fill, steps the startup states (Waiting, Measuring, Running),
 * converts, skips or crossfades, pushes, and lets the drift loop set the ratio for the next hop.
 * Changing the target may pad the ring or start a new measurement, which push_frame() carries on.
 */
#include "audio_io/output_converter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include <fmt/format.h>
#include <vlmx/contract.hpp>

#include "audio_core/pipeline/sample_rate.hpp"

namespace audio_io::output_converter {
namespace {

constexpr double kPipelineRate = audio_core::pipeline::kSampleRate;
constexpr std::uint32_t kMeasureFrames = 24;
constexpr std::uint32_t kMaxWaitFrames = 149;
constexpr std::uint64_t kStartedCallbacks = 3;

// Truncates, so 2.9 gives 2. The test is negated so that NaN also gives 0, and the upper bound is
// checked first because casting a double that does not fit is undefined.
std::size_t to_count(double x) {
    if (!(x > 0.0)) return 0;
    if (x >= static_cast<double>(std::numeric_limits<std::size_t>::max())) {
        return std::numeric_limits<std::size_t>::max();
    }
    return static_cast<std::size_t>(x);
}

// A correction of 0.00005 becomes 50000. NaN has to be caught before the clamp, which would pass
// it on to the cast.
std::int32_t to_ppb(double correction) {
    const double ppb = std::round(correction * 1e9);
    if (std::isnan(ppb)) return 0;
    return static_cast<std::int32_t>(
        std::clamp(ppb, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                   static_cast<double>(std::numeric_limits<std::int32_t>::max())));
}

bool valid_target_ms(float ms) { return std::isfinite(ms) && !(ms < 0.0f); }

AudioIoError invalid_target(float ms) {
    return AudioIoError::invalid_config(fmt::format("invalid target fill {} ms", ms));
}

// Target fill in device samples, rounded half away from zero.
double target_samples(std::uint32_t rate, float ms) {
    return std::round(static_cast<double>(rate) * static_cast<double>(ms) / 1000.0);
}

// The ring must hold twice the sum of the largest converted block and the target: a block of 480
// and a target of 960 need 2880 samples.
std::expected<void, AudioIoError> check_ring(std::size_t capacity, double target, std::size_t max_output) {
    const double need = 2.0 * (static_cast<double>(max_output) + target);
    if (static_cast<double>(capacity) < need) {
        return std::unexpected(AudioIoError::invalid_config(fmt::format(
            "playback ring of {} samples is too small for a {}-sample target fill (need at least {})",
            capacity, to_count(target), to_count(need))));
    }
    return {};
}

}  // namespace

std::expected<OutputConverter, AudioIoError> OutputConverter::create(
    ring::Producer producer, std::uint32_t device_rate, std::size_t frame_size,
    const drift::DriftConfig& drift, std::shared_ptr<stats::StreamStats> stats, float target_fill_ms) {
    if (device_rate == 0 || frame_size == 0) {
        return std::unexpected(AudioIoError::invalid_config("device rate and frame size must be non-zero"));
    }
    if (!valid_target_ms(target_fill_ms)) return std::unexpected(invalid_target(target_fill_ms));

    // The converter gets 1000 ppm more range than the drift limit, so a correction at that limit
    // still passes the range check in push_frame. A max_ppm of 500 gives 1.0015.
    const double max_relative = 1.0 + (drift.max_ppm + 1000.0) * 1e-6;
    auto converter = resample::mono_sinc(frame_size, resample::FixedSide::Input,
                                         static_cast<double>(device_rate) / kPipelineRate, max_relative);
    if (!converter) return std::unexpected(std::move(converter.error()));

    const double target = target_samples(device_rate, target_fill_ms);
    if (auto ok = check_ring(producer.capacity(), target, converter->output_frames_max()); !ok) {
        return std::unexpected(std::move(ok.error()));
    }

    // O: half of one hop's device samples, at most 5 ms, at least 1.
    const std::size_t hop_device =
        (static_cast<std::size_t>(device_rate) * frame_size + static_cast<std::size_t>(kPipelineRate) - 1) /
        static_cast<std::size_t>(kPipelineRate);
    const std::size_t five_ms = to_count(std::round(static_cast<double>(device_rate) * 5.0 / 1000.0));
    // At 48000 Hz five_ms is 240, so a hop of 480 device samples gives a fade of 240 and one of
    // 200 gives 100. The lower bound matters for a hop of one sample, whose half is 0.
    const std::size_t fade = std::max<std::size_t>(1, std::min(hop_device / 2, five_ms));

    return OutputConverter(std::move(*converter), std::move(producer), device_rate, frame_size, drift,
                           std::move(stats), static_cast<std::size_t>(target), fade);
}

OutputConverter::OutputConverter(resample::SincResampler converter, ring::Producer producer,
                                 std::uint32_t device_rate, std::size_t hop, const drift::DriftConfig& drift,
                                 std::shared_ptr<stats::StreamStats> stats, std::size_t target_fill,
                                 std::size_t fade_samples)
    : converter_(std::move(converter)),
      output_(std::max<std::size_t>(1, converter_.output_frames_max())),
      fade_(fade_samples, 0.0f),
      producer_(std::move(producer)),
      stats_(std::move(stats)),
      drift_(drift, device_rate, hop, static_cast<double>(target_fill)),
      hop_(hop),
      target_fill_(target_fill),
      capacity_(producer_.capacity()),
      device_rate_(device_rate) {
    trim_threshold_ = to_count(std::round(static_cast<double>(device_rate) * 1.5 / 1000.0));
    constexpr std::size_t kRate = audio_core::pipeline::kSampleRate;
    hop_device_ = (static_cast<std::size_t>(device_rate) * hop + kRate - 1) / kRate;
    // The device finds a full target of audio before the first frame is pushed. create() has made
    // sure that the ring holds at least twice the target, so the silence fits.
    write_silence(target_fill_);
    stats_->ring_capacity.store(capacity_, std::memory_order_relaxed);
    stats_->ring_fill.store(target_fill_, std::memory_order_relaxed);
}

// Uses output_ as its source of zeros and so destroys what it holds; call it only while no
// converted block is waiting there. With an output_ of 480, a count of 1000 goes out as 480, 480
// and 40. Returns less than count when the ring fills up.
std::size_t OutputConverter::write_silence(std::size_t count) noexcept {
    std::fill(output_.begin(), output_.end(), 0.0f);
    std::size_t written = 0;
    while (written < count) {
        const std::size_t n = std::min(count - written, output_.size());
        const std::size_t took = producer_.push(std::span<const float>(output_.data(), n));
        written += took;
        if (took < n) break;  // full
    }
    return written;
}

// Blends from the saved audio in fade_ to the new samples, in place. The position is kept between
// calls, so a fade longer than one block goes on in the next.
void OutputConverter::crossfade(std::span<float> samples) noexcept {
    const double length = static_cast<double>(fade_length_);
    for (std::size_t j = 0; j < samples.size() && fade_position_ < fade_length_; ++j, ++fade_position_) {
        // A raised cosine taken at the middle of each sample: for a length of 4 the weights are
        // about 0.04, 0.31, 0.69 and 0.96, and each pair mirrored about the centre adds up to 1.
        const auto w = static_cast<float>(
            0.5 - 0.5 * std::cos(std::numbers::pi * (static_cast<double>(fade_position_) + 0.5) / length));
        samples[j] = (1.0f - w) * fade_[fade_position_] + w * samples[j];
    }
    if (fade_position_ >= fade_length_) fade_active_ = false;
}

std::size_t OutputConverter::push_frame(std::span<const float> frame) noexcept {
    VLMX_CHECK(frame.size() == hop_, "push_frame needs exactly one frame");
    stats::StreamStats& st = *stats_;
    // Read before this frame is pushed, so that the measurement and the drift loop see the fill at
    // the same point of each hop.
    const std::size_t fill = producer_.available();

    bool run_drift = false;
    // A request is used up even when it does nothing, which is the case while a skip is under way
    // or the fill is not above the target. A fill of 1500 with a target of 960 skips 540 samples.
    if (trim_requested_) {
        trim_requested_ = false;
        if (pending_skip_ == 0 && fill > target_fill_) {
            pending_skip_ = fill - target_fill_;
            fade_captured_ = fade_active_ = false;
            fade_length_ = fade_position_ = 0;
            drift_.reset_fill_to_target();
            st.fill_trims.fetch_add(1, std::memory_order_relaxed);
            st.trimmed_samples.fetch_add(pending_skip_, std::memory_order_relaxed);
        }
    }
    // A skip ends startup at once. The drift loop rests for this hop, since the fill just read
    // still contains the excess.
    if (pending_skip_ > 0) {
        state_ = StartupState::Running;
    } else {
        switch (state_) {
            case StartupState::Waiting:
                // Until the device has made more than kStartedCallbacks callbacks, the fill says
                // little about the steady level. After too many frames without them, startup goes
                // on with no measurement.
                if (counter_ > kMaxWaitFrames) {
                    state_ = StartupState::Running;
                    run_drift = true;
                } else if (st.callbacks.load(std::memory_order_relaxed) <= kStartedCallbacks) {
                    ++counter_;
                } else {
                    state_ = StartupState::Measuring;
                    counter_ = 1;
                    fill_sum_ = static_cast<double>(fill);
                }
                break;
            case StartupState::Measuring:
                ++counter_;
                fill_sum_ += static_cast<double>(fill);
                if (counter_ >= kMeasureFrames) {
                    state_ = StartupState::Running;
                    // The mean over kMeasureFrames hops evens out single readings. At 48000 Hz the
                    // threshold is 72 samples: with a target of 960, a mean of 1100 skips 140, a
                    // mean of 860 pads 100, and a mean of 900 is left to the drift loop.
                    const double excess = fill_sum_ / counter_ - static_cast<double>(target_fill_);
                    const double threshold = std::round(static_cast<double>(device_rate_) * 1.5 / 1000.0);
                    if (excess > threshold) {
                        pending_skip_ = to_count(std::round(excess));
                        fade_captured_ = fade_active_ = false;
                        fade_length_ = fade_position_ = 0;
                        // The loop must not chase the excess the skip removes.
                        drift_.reset_fill_to_target();
                    } else if (excess < -threshold) {
                        // This must come before the conversion below, because write_silence
                        // overwrites output_.
                        write_silence(to_count(std::round(-excess)));
                        st.ring_fill.store(producer_.available(), std::memory_order_relaxed);
                    }
                }
                break;
            case StartupState::Running:
                run_drift = true;
                break;
        }
    }

    auto done = converter_.process(frame, output_);
    // A failed conversion counts as an empty block: nothing is pushed or reported lost, and a
    // pending skip stays as it is.
    const std::size_t produced = done ? done->output_frames : 0;
    std::span<float> block(output_.data(), produced);

    std::size_t skipped = 0;
    if (pending_skip_ > 0) {
        if (produced > 0 && !fade_captured_) {
            // The audio the skip removes continues what was written last; the
            // block after the skip fades in from it.
            fade_length_ = std::min(fade_.size(), produced);
            std::copy_n(block.begin(), fade_length_, fade_.begin());
            fade_captured_ = true;
        }
        // A skip may span several hops. With 700 pending and blocks of 480, the first block goes
        // entirely, then 220 samples of the second, and its remaining 260 start the fade. If the
        // skip ends exactly with a block, the fade begins in the next one.
        skipped = std::min(pending_skip_, produced);
        pending_skip_ -= skipped;
        if (pending_skip_ == 0) {
            fade_active_ = fade_length_ > 0;
            fade_position_ = 0;
            if (fade_active_) crossfade(block.subspan(skipped));
        }
    } else if (fade_active_) {
        crossfade(block);
    }

    const std::span<const float> out = block.subspan(skipped);
    const std::size_t written = producer_.push(out);
    // When the ring is full the tail of the block is lost; the count goes to the statistics and to
    // the caller.
    const std::size_t lost = out.size() - written;
    if (lost > 0) st.dropped_samples.fetch_add(lost, std::memory_order_relaxed);

    if (run_drift) {
        const double correction = drift_.update(static_cast<double>(fill));
        const double relative = 1.0 + correction;
        const double ratio = converter_.nominal_ratio() * relative;
        const double max_relative = converter_.max_relative_ratio();
        // A ratio outside the converter's range is not applied, so the previous one stays in
        // force. With a max_relative of 1.0015, relative must lie between about 0.9985 and 1.0015.
        if (std::isnormal(ratio) && ratio > 0.0 && relative >= 1.0 / max_relative &&
            relative <= max_relative) {
            (void)converter_.set_ratio(ratio, true);
        }
        st.drift_ppb.store(to_ppb(correction), std::memory_order_relaxed);
    }
    return lost;
}

// The next push_frame takes the first reading, unless a skip is pending, which puts the state back
// to Running.
void OutputConverter::restart_measurement() noexcept {
    state_ = StartupState::Measuring;
    counter_ = 0;
    fill_sum_ = 0.0;
}

void OutputConverter::end_measurement() noexcept {
    if (state_ == StartupState::Measuring) state_ = StartupState::Running;
}

// The sum is in device samples and is converted to pipeline samples at the end. It uses the target
// and not the current fill, so the result does not jitter from hop to hop.
std::size_t OutputConverter::latency_samples() const {
    const double converter_delay = std::trunc(converter_.ratio() * 128.0 * 0.5);
    return to_count(std::round((converter_delay + static_cast<double>(target_fill_)) * kPipelineRate /
                               static_cast<double>(device_rate_)));
}

std::expected<std::size_t, AudioIoError> OutputConverter::checked_target(float ms) const {
    if (!valid_target_ms(ms)) return std::unexpected(invalid_target(ms));
    const double target = target_samples(device_rate_, ms);
    if (auto ok = check_ring(capacity_, target, output_.size()); !ok)
        return std::unexpected(std::move(ok.error()));
    return static_cast<std::size_t>(target);
}

// Returns the samples of silence written. A target that is not above the present one writes none,
// ends startup and leaves the ring's content alone.
std::expected<std::size_t, AudioIoError> OutputConverter::raise_target_fill_ms(float ms) {
    auto checked = checked_target(ms);
    if (!checked) return std::unexpected(std::move(checked.error()));
    const std::size_t target = *checked;
    if (target <= target_fill_) {
        state_ = StartupState::Running;
        target_fill_ = target;
        drift_.set_goal(static_cast<double>(target));
        return 0;
    }
    target_fill_ = target;
    const std::size_t fill = producer_.available();
    std::size_t padded = 0;
    // With a fill of 700 and a new target of 1440, 740 samples are padded if there is room. The
    // drift loop is told of the amount below, as this jump is no clock drift.
    if (fill < target) padded = write_silence(std::min(producer_.free_space(), target - fill));
    drift_.set_target(static_cast<double>(target));
    drift_.shift_fill(static_cast<double>(padded));
    stats_->ring_fill.store(producer_.available(), std::memory_order_relaxed);
    // Earlier readings were taken before the padding and would spoil the mean.
    if (state_ == StartupState::Measuring) {
        counter_ = 0;
        fill_sum_ = 0.0;
    }
    return padded;
}

// Returns false and changes nothing if the target is not lower. Nothing is removed from the ring
// here: the new measurement finds the excess, and push_frame skips it with a crossfade.
std::expected<bool, AudioIoError> OutputConverter::lower_target_fill_ms(float ms) {
    auto checked = checked_target(ms);
    if (!checked) return std::unexpected(std::move(checked.error()));
    const std::size_t target = *checked;
    if (target >= target_fill_) return false;
    target_fill_ = target;
    drift_.set_target(static_cast<double>(target));
    // Waiting leads to Measuring by itself, and a pending skip must finish first.
    if (pending_skip_ == 0 && state_ != StartupState::Waiting) {
        state_ = StartupState::Measuring;
        counter_ = 0;
        fill_sum_ = 0.0;
    }
    return true;
}

}  // namespace audio_io::output_converter
