/*
 * Turns the captured meeting audio into hops at the processing rate and keeps its delay near a
 * target. pull() moves converted frames into a staging buffer, resamples one hop from it and
 * steers the resampling ratio by how much audio is left over. Playback starts once enough has
 * built up and falls back to silence when the buffer runs dry, after which the drift control is
 * measured afresh.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio_core/pipeline/sample_rate.hpp"
#include "audio_engine/room/route.hpp"

namespace audio_engine::room::route {
namespace {

// The meeting-audio reader's own loop: slow enough that callback jitter does
// not reach the ratio, at 48 kHz with one update per hop.
constexpr audio_io::drift::DriftConfig kReaderDrift{0.02, 1.0, 1.5, 1000.0};
constexpr double kMaxRelativeRatio = 1.005;
constexpr std::size_t kStagingSamples = 4 * SpkIn::kHop + 64;

}  // namespace

SpkIn::SpkIn(audio_io::input_converter::InputConverter input, audio_io::resample::SincResampler resampler)
    : input_(std::move(input)),
      resampler_(std::move(resampler)),
      staging_(kStagingSamples, 0.0f),
      frame_(kHop, 0.0f),
      drift_(kReaderDrift, audio_core::pipeline::kSampleRate, kHop, static_cast<double>(kHop)) {}

// Audio waiting in samples at the processing rate: 441 device frames at 44.1 kHz count as 480 at
// 48 kHz, plus what is already staged. The lower bound of 1 avoids a division by zero.
double SpkIn::backlog() const {
    const double rate = static_cast<double>(std::max<std::uint32_t>(input_.device_rate(), 1));
    return static_cast<double>(input_.buffered()) * static_cast<double>(audio_core::pipeline::kSampleRate) /
               rate +
           static_cast<double>(staged_);
}

void SpkIn::restart_warmup() noexcept {
    warmup_ = kWarmupPulls;
    warmup_sum_ = 0.0;
}

bool SpkIn::pull(std::span<float> out) noexcept {
    const auto silence = [&] {
        std::fill(out.begin(), out.end(), 0.0f);
        return false;
    };
    const std::size_t needed = resampler_.input_frames_next();
    while (staged_ < needed && staged_ + kHop <= staging_.size() && input_.next_frame(frame_)) {
        std::memcpy(staging_.data() + staged_, frame_.data(), kHop * sizeof(float));
        staged_ += kHop;
    }
    const double need = static_cast<double>(needed);
    if (!running_) {
        // Starting takes at least half the target beyond this hop, while stopping takes an actual
        // shortage. The gap keeps the reader from flipping between sound and silence.
        if (staged_ < needed || backlog() - need < target_ * 0.5) return silence();
        running_ = true;
    } else if (staged_ < needed) {
        running_ = false;
        restart_warmup();
        return silence();
    }
    // More than five hops over the target is too much for small ratio changes, so whole frames are
    // thrown away down to about one hop over. Staged samples stay.
    if (backlog() > target_ + 5.0 * kHop) {
        while (backlog() > target_ + kHop && input_.next_frame(frame_)) {
        }
        restart_warmup();
    }
    const double control = backlog() - need;

    bool wrote = false;
    if (out.size() >= kHop) {
        wrote =
            resampler_.process(std::span<const float>(staging_.data(), needed), out.first(kHop)).has_value();
        std::fill(out.begin() + kHop, out.end(), 0.0f);
    }
    if (!wrote) std::fill(out.begin(), out.end(), 0.0f);
    std::memmove(staging_.data(), staging_.data() + needed, (staged_ - needed) * sizeof(float));
    staged_ -= needed;

    if (warmup_ > 0) {
        warmup_sum_ += control;
        correction_ = drift_.integrator();
        // During warm-up the correction holds still while the backlog is averaged. The controller
        // then restarts from that mean, not from one jittery reading.
        if (--warmup_ == 0) drift_.reseed(warmup_sum_ / kWarmupPulls, target_);
    } else {
        correction_ = drift_.update(control);
    }
    const double relative = 1.0 + correction_;
    const double ratio = relative * resampler_.nominal_ratio();
    // Ratios outside about 0.995 to 1.005 are not passed on, because the resampler was created
    // with that relative limit.
    if (std::isfinite(ratio) && ratio > 0.0 && relative >= 1.0 / kMaxRelativeRatio &&
        relative <= kMaxRelativeRatio) {
        (void)resampler_.set_ratio(ratio, false);
    }
    return true;
}

}  // namespace audio_engine::room::route
