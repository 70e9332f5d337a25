/*
 * Resamples a captured reference to pipeline-rate hops while holding its backlog, and so its
 * alignment, steady. next_hop drives three states: Waiting gives silence until new frames are
 * written, Priming gives silence until the backlog reaches target_, and Running lets produce
 * convert one hop. A short shortage goes back to Priming with a larger margin, a long one to
 * Waiting. While running, the ratio follows the fitted clock drift plus a slow pull toward the
 * level measured after priming.
 */
#include "audio_engine/ref_converter.hpp"
#include "audio_core/pipeline/sample_rate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "vlmx/contract.hpp"

namespace audio_engine::ref_converter {

namespace {
constexpr double kMaxRelative = 1.005;
// Hops over which the backlog is averaged to find the level to hold.
constexpr std::uint32_t kSettleHops = 100;
constexpr std::uint32_t kStallsToWait = 10;
constexpr double kNsPerSecond = 1e9;
// The drift fit remembers about 30 s of hops and answers after 20 s: the
// capture hands its audio over in lumps of up to 20 ms, whose wander a
// shorter fit would read as a hundred ppm or more.
constexpr double kRateWindowHops = 3000.0;
constexpr std::uint32_t kRateMinHops = 2000;
// The backlog drifts back to where priming put it over about a minute, so
// that what the fit has not caught moves the alignment only slowly.
constexpr double kHoldSeconds = 60.0;

// The configured target, but at least 3 ms plus one hop, in reference frames. For a 44100 Hz
// reference and a 480-sample hop at a 48 kHz pipeline, the floor is 132.3 + 441 = 573.3 frames, or
// 13 ms.
double min_target_for(double rate, const ConverterSettings& settings) {
    return std::max(rate * std::max(settings.target_ms, 0.0) / 1000.0,
                    rate * 3.0 / 1000.0 + rate * static_cast<double>(settings.hop) /
                                              static_cast<double>(audio_core::pipeline::kSampleRate));
}
}  // namespace

std::expected<ReferenceConverter, ReferenceConverter::Failure> ReferenceConverter::create(
    system_audio_capture::ring::ReferenceReader reader, const ConverterSettings& settings,
    std::uint64_t session) {
    const std::uint32_t rate = reader.sample_rate();
    // Each failure hands the reader back inside Failure, so the caller keeps it and can try again.
    if (rate == 0 || settings.hop == 0) {
        return std::unexpected(Failure{std::move(reader), "the reference has no sample rate yet"});
    }
    // The output side is fixed so that one call fills one hop; the input needed varies from call
    // to call.
    auto resampler = audio_io::resample::mono_sinc(
        settings.hop, audio_io::resample::FixedSide::Output,
        static_cast<double>(audio_core::pipeline::kSampleRate) / rate, kMaxRelative);
    if (!resampler) return std::unexpected(Failure{std::move(reader), resampler.error().message()});
    const double r = rate;
    const double min_target = min_target_for(r, settings);
    const double headroom = r * std::max(settings.headroom_ms, 1.0) / 1000.0;
    // The ring has to hold the target, the headroom and the largest input of one call together, or
    // the backlog could not reach its working range.
    const auto needed =
        static_cast<std::size_t>(static_cast<double>(resampler->input_frames_max()) + min_target + headroom);
    if (reader.capacity() < needed) {
        std::string message =
            "the reference ring (" + std::to_string(reader.capacity()) + " frames) is too small for a " +
            std::to_string(static_cast<long long>(std::lround(min_target * 1000.0 / r))) + " ms target";
        return std::unexpected(Failure{std::move(reader), std::move(message)});
    }
    return ReferenceConverter(std::move(reader), std::move(*resampler), settings, rate, session);
}

ReferenceConverter::ReferenceConverter(system_audio_capture::ring::ReferenceReader reader,
                                       audio_io::resample::SincResampler resampler,
                                       const ConverterSettings& settings, std::uint32_t rate,
                                       std::uint64_t session)
    : reader_(std::move(reader)),
      resampler_(std::move(resampler)),
      input_(resampler_.input_frames_max(), 0.0f),
      rate_estimate_(
          static_cast<double>(settings.hop) * rate / static_cast<double>(audio_core::pipeline::kSampleRate),
          kRateWindowHops, kRateMinHops),
      session_(session),
      rate_(rate),
      hop_(settings.hop),
      max_correction_(std::max(settings.drift.max_ppm, 0.0) * 1e-6) {
    min_target_ = min_target_for(rate, settings);
    target_ = min_target_;
    level_ = min_target_;
    hold_ = min_target_;
    headroom_ = rate * std::max(settings.headroom_ms, 1.0) / 1000.0;
    capacity_ = static_cast<double>(reader_.capacity());
    // Frames consumed plus frames available is the total ever written, the count by which next_hop
    // notices whether the capture still writes.
    last_written_ = reader_.consumed() + reader_.available();
}

// Lets the target grow, never shrink, to cover the capture's current block size and the margin
// gained from underruns. At 48 kHz with 960-frame blocks, a 480-frame hop and no margin, it wants
// 144 + 960 + 480 = 1584 frames, unless the minimum target is higher.
void ReferenceConverter::raise_target() {
    const auto stamp = reader_.timeline();
    const double block = stamp ? stamp->len : 0.0;
    const double r = rate_;
    const double wanted = margin_ + std::max(r * 3.0 / 1000.0 + block +
                                                 r * static_cast<double>(hop_) /
                                                     static_cast<double>(audio_core::pipeline::kSampleRate),
                                             min_target_);
    // Leaves room in the ring for the headroom and one input buffer, but does not go below the
    // minimum target.
    const double ceiling =
        std::max({capacity_ - headroom_ - static_cast<double>(input_.size()), 0.0, min_target_});
    const double candidate = std::min(wanted, ceiling);
    if (candidate > target_) target_ = candidate;
}

void ReferenceConverter::enter_waiting(std::uint64_t now_ns) {
    // A repeated call must not move wait_pos_ and wait_time_, which mark where and when the gap
    // began.
    if (state_ == ConverterState::Waiting) return;
    state_ = ConverterState::Waiting;
    wait_pos_ = reader_.consumed() + reader_.available();
    wait_time_ = now_ns;
    retarget_ = false;
    // The capture stopped writing: its count no longer follows its clock.
    rate_estimate_.reset();
}

void ReferenceConverter::restart_settling() {
    settle_ = kSettleHops;
    level_sum_ = 0.0;
    level_count_ = 0;
    // Makes the next level reading replace the smoothed one instead of blending with a backlog
    // that was just cut.
    level_valid_ = false;
}

// The backlog grows a block at a time, so this adds the frames captured since the last block
// ended. At 48 kHz, 5 ms after the end of a 960-frame block it adds 240. The cap of 1.5 blocks,
// here 1440, keeps a stopped capture from appearing to fill up.
double ReferenceConverter::level_estimate(std::size_t available, std::uint64_t now_ns) const {
    const auto stamp = reader_.timeline();
    if (!stamp) return static_cast<double>(available);
    const double end_ns =
        static_cast<double>(stamp->host_ns) + static_cast<double>(stamp->len) * kNsPerSecond / rate_;
    const double since = (static_cast<double>(now_ns) - end_ns) * rate_ / kNsPerSecond;
    return static_cast<double>(available) + std::min(std::max(since, 0.0), 1.5 * stamp->len);
}

bool ReferenceConverter::silence(std::span<float> out) {
    std::fill(out.begin(), out.end(), 0.0f);
    ++counters_.zero_hops;
    return false;
}

bool ReferenceConverter::next_hop(std::span<float> out, std::uint64_t now_ns) {
    VLMX_CHECK(out.size() == hop_, "next_hop needs exactly one hop");
    ++counters_.hops;
    // The ratio and the frame sizes were fixed for rate_ at creation, so at another rate the
    // converter stays silent.
    if (reader_.sample_rate() != rate_) {
        enter_waiting(now_ns);
        return silence(out);
    }
    const std::uint64_t w = reader_.consumed() + reader_.available();
    if (w == last_written_) {
        // Counts hops in a row without new frames, and saturates so that a long stop cannot wrap
        // it back to 0, which means fresh audio.
        if (stalls_ < std::numeric_limits<std::uint32_t>::max()) ++stalls_;
    } else {
        last_written_ = w;
        stalls_ = 0;
    }
    // Consumed frames plus the estimated level give the capture's position, which reading does not
    // disturb: what leaves the backlog is added to consumed.
    if (state_ != ConverterState::Waiting) {
        rate_estimate_.add(static_cast<double>(reader_.consumed()) +
                           level_estimate(reader_.available(), now_ns));
    }
    // Picks up a grown capture block while running, too, without computing the target at every
    // hop.
    if (++target_checks_ >= 50) {
        target_checks_ = 0;
        raise_target();
    }

    if (state_ == ConverterState::Waiting) {
        if (w <= wait_pos_) return silence(out);
        // Audio is back: drop what came before the wait began and note the gap.
        if (reader_.consumed() < wait_pos_)
            reader_.discard_to_backlog(static_cast<std::size_t>(w - wait_pos_));
        // Works back from the stamped block to the time of frame wait_pos_, the first one written
        // after the wait began; the gap runs from wait_time_ to there.
        if (const auto stamp = reader_.timeline()) {
            const double at_ns =
                static_cast<double>(stamp->host_ns) +
                (static_cast<double>(wait_pos_) - static_cast<double>(stamp->samples_before)) * kNsPerSecond /
                    rate_;
            gap_ms_ = (at_ns - static_cast<double>(wait_time_)) / 1e6;
        }
        ++counters_.resyncs;
        resampler_.reset();
        last_written_ = w;
        state_ = ConverterState::Priming;
        retarget_ = false;
    }

    if (state_ == ConverterState::Priming) {
        raise_target();
        // The margin grows only once frames arrive again. If none come, enter_waiting clears
        // retarget_ and the stop is not counted as an underrun.
        if (stalls_ == 0 && retarget_) {
            retarget_ = false;
            ++counters_.underruns;
            // A capture that ran dry may have lost audio: a step in its count
            // that a fit would take for a rate.
            rate_estimate_.reset();
            // Each underrun adds 3 ms up to 30 ms: at 48 kHz, 144 frames a time up to 1440.
            margin_ = std::min(margin_ + rate_ * 3.0 / 1000.0, rate_ * 30.0 / 1000.0);
            raise_target();
        }
        const std::size_t available = reader_.available();
        const double u = level_estimate(available, now_ns);
        const double floor =
            margin_ + rate_ * 3.0 / 1000.0 + static_cast<double>(resampler_.input_frames_next());
        // The estimate includes frames not delivered yet, so the frames really in the ring must
        // also cover the next read with some reserve.
        if (u < target_ || static_cast<double>(available) < floor) {
            if (stalls_ > 9) enter_waiting(now_ns);
            return silence(out);
        }
        // Trims the surplus so that the estimate starts on target. With 2000 available, an
        // estimate of 2200 and a target of 1584, it keeps 2000 - 616 = 1384, provided the floor is
        // lower.
        const double keep = std::max(static_cast<double>(available) - (u - target_), floor);
        reader_.discard_to_backlog(static_cast<std::size_t>(keep));
        resampler_.reset();
        restart_settling();
        state_ = ConverterState::Running;
    }
    return produce(out, now_ns);
}

bool ReferenceConverter::produce(std::span<float> out, std::uint64_t now_ns) {
    const std::size_t needed = resampler_.input_frames_next();
    std::size_t available = reader_.available();
    if (available < needed) {
        // A short stall is taken as an underrun, to be answered with more margin; from 10 hops
        // without new frames the capture counts as stopped.
        if (stalls_ < kStallsToWait) {
            state_ = ConverterState::Priming;
            retarget_ = true;
        } else {
            enter_waiting(now_ns);
        }
        return silence(out);
    }
    // Too much backlog means too much delay, so it is cut to the target in one step and the level
    // to hold is measured again.
    if (static_cast<double>(available) > target_ + headroom_) {
        reader_.discard_to_backlog(static_cast<std::size_t>(target_));
        available = reader_.available();
        ++counters_.resets;
        restart_settling();
    }
    // Taken before the read, so that each hop samples the level at the same point of its cycle.
    const double level = level_estimate(available, now_ns);
    level_ = level_valid_ ? level_ + 0.02 * (level - level_) : level;
    level_valid_ = true;

    const std::size_t got = reader_.read(std::span<float>(input_.data(), needed));
    // A short read is filled up with zeros, so the resampler does not see samples of an earlier
    // hop.
    std::fill(input_.begin() + static_cast<std::ptrdiff_t>(got),
              input_.begin() + static_cast<std::ptrdiff_t>(needed), 0.0f);
    bool audio = true;
    if (auto done = resampler_.process(std::span<const float>(input_.data(), needed), out); !done) {
        ++counters_.resampler_errors;
        std::fill(out.begin(), out.end(), 0.0f);
        ++counters_.zero_hops;
        audio = false;
    } else if (done->output_frames < out.size()) {
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(done->output_frames), out.end(), 0.0f);
    }

    // The ratio follows the clocks' fitted drift; the backlog only pulls it
    // gently back to the level it settled at. A loop that steered the ratio
    // by the backlog's error alone read each wander of the capture's lumps
    // (and each slide toward a raised target) as drift, and moved the
    // reference's alignment by milliseconds, which the canceller then had to
    // find again.
    const double drift = rate_estimate_.drift().value_or(0.0);
    if (settle_ > 0) {
        level_sum_ += level;
        ++level_count_;
        // The pull starts from zero, because the smoothed level and the held one are set equal
        // here.
        if (--settle_ == 0) {
            hold_ = level_sum_ / level_count_;
            level_ = hold_;
        }
        correction_ = std::clamp(-drift, -max_correction_, max_correction_);
    } else {
        // A level above hold_ lowers the ratio, so more input is used per hop. At 48 kHz, 48
        // frames too many give 48 / (60 * 48000), about 17 ppm.
        const double pull = (level_ - hold_) / (kHoldSeconds * rate_);
        correction_ = std::clamp(-drift - pull, -max_correction_, max_correction_);
    }
    const double relative = 1.0 + correction_;
    // The resampler was created for at most 1.005 either way. A larger max_ppm can pass that, and
    // the previous ratio then stays.
    if (relative >= 1.0 / 1.005 && relative <= 1.005) (void)resampler_.set_ratio_relative(relative, true);

    if (const auto stamp = reader_.timeline()) {
        // consumed() already includes this hop's read, so this is the capture time of the next
        // frame to be read.
        const double read_ns =
            static_cast<double>(stamp->host_ns) +
            (static_cast<double>(reader_.consumed()) - static_cast<double>(stamp->samples_before)) *
                kNsPerSecond / rate_;
        const double lag = (static_cast<double>(now_ns) - read_ns) / 1e6 +
                           std::trunc(resampler_.delay_output_frames() * 0.5) * 1000.0 /
                               static_cast<double>(audio_core::pipeline::kSampleRate);
        if (std::isfinite(lag)) {
            lag_ms_ = lag_valid_ ? lag_ms_ + 0.05 * (lag - lag_ms_) : lag;
            lag_valid_ = true;
        }
    }
    return audio;
}

// Drops the whole backlog and primes again, but keeps target_, margin_ and the last correction,
// which is applied again after the resampler's reset.
void ReferenceConverter::resync() {
    reader_.discard_to_backlog(0);
    last_written_ = reader_.consumed();
    stalls_ = 0;
    retarget_ = false;
    state_ = ConverterState::Priming;
    resampler_.reset();
    rate_estimate_.reset();
    const double relative = 1.0 + correction_;
    if (relative >= 1.0 / 1.005 && relative <= 1.005) (void)resampler_.set_ratio_relative(relative, false);
    ++counters_.resets;
}

// Cuts only what exceeds the target and leaves the state and the drift fit alone. Settling starts
// over, so that hold_ is measured at the new level and the pull does not work toward the old one.
void ReferenceConverter::catch_up() {
    if (static_cast<double>(reader_.available()) <= target_) return;
    reader_.discard_to_backlog(static_cast<std::size_t>(target_));
    ++counters_.resets;
    restart_settling();
}

}  // namespace audio_engine::ref_converter
