/*
 * Each frame runs down two paths that meet again at the end of process(): the raw microphone waits
 * in a delay line at frame rate, while a 16 kHz copy goes through 64-sample blocks, a queue and
 * back up. The blocks do not divide a 160-sample frame, so fill buffers carry the remainder over
 * and render_block_ready and capture_block_ready run two or three times per frame. The detector
 * state in det_ links the two: render blocks leave their power for the capture side, which decides
 * how to blend its outputs. Only after both paths are done does refresh_stats publish figures.
 */
#include "echo_cancellation/canceller.hpp"

#include <algorithm>
#include <cmath>

namespace echo_cancellation::canceller {

namespace {

using echowell_aec3::block_processor::BlockProcessor;

constexpr std::uint32_t kMaxDelayMs = 450;
// Must stay below kRenderHistory (256 blocks), or the delayed look-up in render_powers_ would wrap
// onto a newer block.
constexpr std::uint64_t kMaxDelayBlocks = 216;
constexpr float kScale = 32768.0f;
constexpr float kSaturation = 0.998f;

float block_power(std::span<const float> block) {
    float sum = 0.0f;
    for (float v : block) sum += v * v;
    return sum / static_cast<float>(block.size());
}

// The floor turns a zero ratio into -200 dB instead of minus infinity.
float db10(float ratio) { return 10.0f * std::log10(std::max(ratio, 1e-20f)); }

// Has to agree with the lengths lowpass_for returns, because latency_ is computed from it.
std::size_t taps_for(std::size_t factor) { return factor == 1 ? 1 : factor == 2 ? 49 : 97; }

BlockProcessor build_processor(const echowell_aec3::config::EchoCanceller3Config& config) {
    return BlockProcessor::with_backend(echowell_simd::kVectorBackend, config, 16000, 1, 1);
}

}  // namespace

std::expected<EchoCanceller, error::Error> EchoCanceller::create(std::uint32_t sample_rate,
                                                                 std::size_t frame) {
    return with_aec3_config(sample_rate, frame, echowell_aec3::config::EchoCanceller3Config{});
}

// The rate is checked before the frame length, so a bad rate is reported even if both are wrong.
// The linear output is forced on whatever the caller's config says, since capture_block_ready
// blends it.
std::expected<EchoCanceller, error::Error> EchoCanceller::with_aec3_config(
    std::uint32_t sample_rate, std::size_t frame, echowell_aec3::config::EchoCanceller3Config config) {
    if (sample_rate != 16000 && sample_rate != 32000 && sample_rate != 48000) {
        return std::unexpected(error::Error(error::UnsupportedSampleRate{sample_rate}));
    }
    const std::size_t expected = sample_rate / 100;
    if (frame != expected) {
        return std::unexpected(error::Error(error::FrameNotTenMs{sample_rate, frame, expected}));
    }
    config.export_linear_output = true;
    config.validate();
    auto estimator = delay::DelayEstimator::create(sample_rate, kMaxDelayMs);
    if (!estimator) return std::unexpected(estimator.error());
    return EchoCanceller(sample_rate, frame, config, std::move(*estimator));
}

// processor_ is built from config_, which works because config_ is declared first. Latency is 96
// samples at 16 kHz and 97 + 95 × 3 = 382 at 48 kHz.
EchoCanceller::EchoCanceller(std::uint32_t sample_rate, std::size_t frame,
                             echowell_aec3::config::EchoCanceller3Config config,
                             delay::DelayEstimator estimator)
    : config_(config),
      processor_(build_processor(config_)),
      estimator_(std::move(estimator)),
      resampler_(kFrame16k),
      mic_decimator_(sample_rate / 16000, frame),
      ref_decimator_(sample_rate / 16000, frame),
      low_band_interpolator_(sample_rate / 16000, kFrame16k),
      output_interpolator_(sample_rate / 16000, kFrame16k),
      mic_frame_(frame, 0.0f),
      ref_frame_(frame, 0.0f),
      mic_16k_(kFrame16k, 0.0f),
      ref_16k_(kFrame16k, 0.0f),
      out_16k_(kFrame16k, 0.0f),
      mic_history_(kMicHistory, 0.0f),
      delayed_mic_(kFrame16k, 0.0f),
      low_band_(frame, 0.0f),
      out_frame_(frame, 0.0f),
      frame_(frame),
      latency_(taps_for(sample_rate / 16000) + 95 * (sample_rate / 16000)),
      sample_rate_(sample_rate) {
    // Sized here and not in the initialiser list because latency_ is declared after this vector
    // and would not yet be set there.
    raw_delay_line_.assign(latency_ + frame_, 0.0f);
}

void EchoCanceller::set_strength(float strength) {
    strength_ = std::isfinite(strength) ? std::clamp(strength, 0.0f, 1.0f) : 0.5f;
}

// The fill buffers need no clearing once their counts are 0. The queue must restart at
// kQueueStart, or the two paths would no longer line up.
void EchoCanceller::reset() {
    processor_ = build_processor(config_);
    estimator_.reset();
    drift_.reset();
    resampler_.reset();
    mic_decimator_.reset();
    ref_decimator_.reset();
    low_band_interpolator_.reset();
    output_interpolator_.reset();
    std::fill(mic_history_.begin(), mic_history_.end(), 0.0f);
    std::fill(raw_delay_line_.begin(), raw_delay_line_.end(), 0.0f);
    mic_fill_count_ = 0;
    render_fill_count_ = 0;
    prev_mic_block_.fill(0.0f);
    prev_linear_block_.fill(0.0f);
    queue_.fill(0.0f);
    queue_write_ = kQueueStart;
    det_ = Detector{};
    render_powers_.fill(0.0f);
    render_blocks_ = 0;
    delay_blocks_ = 0;
    stats_ = EchoStats{};
}

void EchoCanceller::process(std::span<float> mic, std::span<const float> reference) {
    if (mic.size() != frame_ || reference.size() != frame_) return;

    // Clipping is looked for at the full rate, before the decimator can smooth a peak away; the
    // flag then holds for every capture block finished in this frame.
    det_.saturated = false;
    for (std::size_t i = 0; i < frame_; ++i) {
        mic_frame_[i] = std::isfinite(mic[i]) ? mic[i] : 0.0f;
        ref_frame_[i] = std::isfinite(reference[i]) ? reference[i] : 0.0f;
        if (std::abs(mic_frame_[i]) >= kSaturation) det_.saturated = true;
    }

    estimator_.push(mic_frame_, ref_frame_);
    const delay::DelayEstimate& estimate = estimator_.estimate();
    drift_.update(estimate);
    // A block is 4 ms, so a delay of 100 ms becomes 25 blocks.
    delay_blocks_ = estimate.found ? std::min<std::uint64_t>(
                                         static_cast<std::uint64_t>(std::lround(estimate.delay_ms / 4.0f)),
                                         kMaxDelayBlocks)
                                   : 0;

    ref_decimator_.process(ref_frame_, ref_16k_);
    mic_decimator_.process(mic_frame_, mic_16k_);
    for (std::size_t i = 0; i < kFrame16k; ++i) {
        ref_16k_[i] *= kScale;
        mic_16k_[i] *= kScale;
    }
    resampler_.process(ref_16k_, drift_.ratio());

    // After the shift the newest frame sits at the end, so the first frame_ entries are exactly
    // latency_ samples old.
    std::copy(raw_delay_line_.begin() + static_cast<std::ptrdiff_t>(frame_), raw_delay_line_.end(),
              raw_delay_line_.begin());
    std::copy(mic_frame_.begin(), mic_frame_.end(),
              raw_delay_line_.end() - static_cast<std::ptrdiff_t>(frame_));

    // Render goes first so that the block canceller has the far end before the microphone blocks,
    // and so that render_blocks_ is at least 1 when capture_block_ready subtracts from it.
    for (float sample : ref_16k_) {
        render_fill_[render_fill_count_++] = sample;
        if (render_fill_count_ == kBlock) render_block_ready();
    }
    for (float sample : mic_16k_) {
        mic_fill_[mic_fill_count_++] = sample;
        if (mic_fill_count_ == kBlock) capture_block_ready();
    }

    // The block path's output, 96 samples behind its input.
    std::copy_n(queue_.begin(), kFrame16k, out_16k_.begin());
    // The 32-sample head start guarantees a full frame: the first frame adds two blocks (32 + 128
    // = 160, leaving 0), the second adds three (192, leaving 32), and so on in turn.
    std::copy(queue_.begin() + kFrame16k, queue_.end(), queue_.begin());
    queue_write_ -= kFrame16k;

    // Keeping 256 samples and reading the oldest 160 delays the microphone by 96, the same as the
    // queue path, so the energies below compare like with like.
    std::copy(mic_history_.begin() + kFrame16k, mic_history_.end(), mic_history_.begin());
    std::copy(mic_16k_.begin(), mic_16k_.end(), mic_history_.end() - kFrame16k);
    std::copy_n(mic_history_.begin(), kFrame16k, delayed_mic_.begin());
    std::span<float> delayed_mic(delayed_mic_);

    // Above 8 kHz the block canceller sees nothing: scale that band by the
    // energy reduction it achieved below.
    float e_in = 16000.0f, e_out = 16000.0f;
    for (std::size_t i = 0; i < kFrame16k; ++i) {
        e_in += delayed_mic[i] * delayed_mic[i];
        e_out += out_16k_[i] * out_16k_[i];
    }
    // The 16000 added to both energies makes silence give a gain near 1. The gain never goes below
    // 0.0316 (-30 dB); it drops at once but recovers by 30 % of the gap per frame, for example 0.1
    // to 0.37 when the candidate is 1.
    const float candidate = std::max(std::sqrt(std::clamp(e_out / e_in, 0.0f, 1.0f)), 0.0316f);
    const float prev_gain = det_.high_band_gain;
    det_.high_band_gain = candidate < prev_gain ? candidate : prev_gain + (candidate - prev_gain) * 0.3f;
    const float new_gain = det_.high_band_gain;

    for (std::size_t i = 0; i < kFrame16k; ++i) {
        delayed_mic[i] *= 1.0f / kScale;
        out_16k_[i] *= 1.0f / kScale;
    }
    low_band_interpolator_.process(delayed_mic, low_band_);
    output_interpolator_.process(out_16k_, out_frame_);

    const float new_active = active_ ? 1.0f : 0.0f;
    const float prev_active = prev_active_weight_;
    prev_active_weight_ = new_active;

    const float inv_frame = 1.0f / static_cast<float>(frame_);
    for (std::size_t i = 0; i < frame_; ++i) {
        // t reaches 1 on the last sample, so the next frame's ramps start where these end and
        // neither the gain nor switching on or off makes a step.
        const float t = static_cast<float>(i + 1) * inv_frame;
        const float g = prev_gain + t * (new_gain - prev_gain);
        const float a = prev_active + t * (new_active - prev_active);
        const float raw = raw_delay_line_[i];
        const float low = low_band_[i];
        const float out = out_frame_[i];
        // raw - low is the band above 8 kHz, added back at gain g. With a at 0 the result is the
        // delayed raw microphone, so latency is the same when inactive.
        mic[i] = raw + a * (out + g * (raw - low) - raw);
    }

    refresh_stats();
}

void EchoCanceller::render_block_ready() {
    const float power = block_power(render_fill_);
    render_powers_[render_blocks_ % kRenderHistory] = power;
    // Power above 400 (an RMS of 20) marks the far end as active for another 250 blocks, one
    // second.
    det_.render_hold = power > 400.0f ? 250 : (det_.render_hold > 0 ? det_.render_hold - 1 : 0);
    render_fill_count_ = 0;
    ++render_blocks_;
    std::copy(render_fill_.begin(), render_fill_.end(), render_block_.view(0, 0).begin());
    processor_.buffer_render(render_block_);
}

void EchoCanceller::capture_block_ready() {
    mic_fill_count_ = 0;
    std::copy(mic_fill_.begin(), mic_fill_.end(), capture_block_.view(0, 0).begin());
    std::copy(mic_fill_.begin(), mic_fill_.end(), linear_block_.view(0, 0).begin());
    // linear_block_ goes in holding the microphone block and is read afterwards as the linear
    // output.
    processor_.process_capture(false, det_.saturated, &linear_block_, capture_block_);
    const auto suppressed = capture_block_.view(0, 0);
    const auto linear = linear_block_.view(0, 0);

    Detector& d = det_;
    // Microphone and linear powers come from the previous block because the suppressed output is
    // paired with that block in the blend below.
    const float pm = block_power(prev_mic_block_);
    const float ps = block_power(suppressed);
    const float pl = block_power(prev_linear_block_);
    // Early on the unsigned subtraction may wrap, but 2^64 is a multiple of 256: with one block
    // stored and a delay of 3 it reads slot 253, which is still zero.
    const float pr = render_powers_[(render_blocks_ - 1 - delay_blocks_) % kRenderHistory];

    d.mic_fast += (pm - d.mic_fast) * 0.2f;
    d.render_at_delay += (pr - d.render_at_delay) * 0.08f;
    d.render_at_delay_slow += (d.render_at_delay - d.render_at_delay_slow) * 0.05f;
    d.suppressed_fast += (ps - d.suppressed_fast) * 0.2f;
    d.mic_slow += (pm - d.mic_slow) * 0.05f;
    d.linear_slow += (pl - d.linear_slow) * 0.05f;

    const bool echo_possible = d.mic_fast > 2500.0f && d.render_hold != 0;
    const float linear_erle = db10((d.linear_mic + 1.0f) / (d.linear_out + 1.0f));

    float evidence = 0.0f;
    if (echo_possible) {
        // Suppressed output 18 dB below the microphone counts as no talker, 8 dB below as a
        // certain one; -13 dB gives 0.5.
        evidence = std::clamp((db10(d.suppressed_fast / d.mic_fast) + 18.0f) / 10.0f, 0.0f, 1.0f);
        if (delay_blocks_ != 0 && d.converged && d.path_render > 1.0f) {
            const float x = db10(d.linear_slow / d.mic_slow) + linear_erle;
            const float expected_echo = d.render_at_delay_slow * d.path_mic / d.path_render + 1000.0f;
            const float y = db10(d.mic_slow / expected_echo);
            // Once the echo path's gain is known, an output that rises while
            // the microphone stays at the level the far end explains is echo
            // the filter lost hold of, not a talker: the output's rise counts
            // only with a microphone louder than its echo.
            evidence *= std::clamp((y - 1.0f) / 3.0f, 0.0f, 1.0f);
            // Second sign of a talker: x is how many dB the linear filter falls short of its
            // learned reduction, y how far the microphone exceeds the expected echo. Both must be
            // high: x = 10 and y = 6 give 0.5 × 0.5 = 0.25.
            evidence = std::max(evidence, std::clamp((x - 7.0f) / 6.0f, 0.0f, 1.0f) *
                                              std::clamp((y - 3.0f) / 6.0f, 0.0f, 1.0f));
        }
    }

    d.double_talk += (evidence - d.double_talk) * 0.25f;
    if (d.double_talk > 0.5f) {
        d.double_talk_hold = 50;
        d.update_hold = 125;
    } else {
        // Read before the countdown, so learning resumes on the 125th block (half a second) after
        // double talk falls back. The averages learn only from echo without a talker, and
        // converged needs 251 such blocks, not necessarily in a row.
        const bool was_quiet = d.update_hold < 2;
        if (d.double_talk_hold > 0) --d.double_talk_hold;
        if (d.update_hold > 0) --d.update_hold;
        if (was_quiet && d.double_talk < 0.1f && echo_possible) {
            d.linear_mic += (pm - d.linear_mic) * 0.004f;
            d.linear_out += (pl - d.linear_out) * 0.004f;
            d.path_mic += (d.mic_fast - d.path_mic) * 0.004f;
            d.path_render += (d.render_at_delay - d.path_render) * 0.004f;
            if (d.quiet_blocks < UINT32_MAX) ++d.quiet_blocks;
            d.converged = d.quiet_blocks > 250;
        }
    }

    // Trust in the linear output grows from 0 at 1 dB of learned reduction to 1 at 5 dB, and is 0
    // while that output is clearly louder than the microphone.
    const float j2 =
        pl > 1.5f * std::max(pm, 1.0f) ? 0.0f : std::clamp((linear_erle - 1.0f) * 0.25f, 0.0f, 1.0f);
    // With full double talk and full trust, strength 0.5 gives 0 (linear only), 0.75 gives 0.5 and
    // 1 stays at 1.
    const float target =
        std::clamp(2.0f * strength_, 0.0f, 1.0f) *
        (1.0f - d.double_talk * j2 * (1.0f - std::clamp(2.0f * (strength_ - 0.5f), 0.0f, 1.0f)));
    d.blend += (target - d.blend) * 0.3f;

    if (d.double_talk < 0.3f && echo_possible) {
        d.erle_mic += (pm - d.erle_mic) * 0.004f;
        d.erle_suppressed += (ps - d.erle_suppressed) * 0.004f;
    }

    // Each output block mixes the previous linear block with the current suppressed one; mixing
    // blocks of the same call would overlay signals 64 samples apart.
    for (std::size_t k = 0; k < kBlock; ++k) {
        queue_[queue_write_ + k] = (1.0f - d.blend) * prev_linear_block_[k] + d.blend * suppressed[k];
    }
    queue_write_ += kBlock;

    prev_mic_block_ = mic_fill_;
    std::copy(linear.begin(), linear.end(), prev_linear_block_.begin());
}

void EchoCanceller::refresh_stats() {
    const delay::DelayEstimate& estimate = estimator_.estimate();
    EchoStats& s = stats_;
    s.erl_db = -10.0f * std::log10(processor_.echo_remover().erl_estimator().erl_time_domain());
    // Stays at 0 until the microphone average has gathered some echo; averages of 99999 and 999
    // give 20 dB, hence quality 1.
    s.erle_db = det_.erle_mic > 1.0f
                    ? std::clamp(10.0f * std::log10((det_.erle_mic + 1.0f) / (det_.erle_suppressed + 1.0f)),
                                 0.0f, 60.0f)
                    : 0.0f;
    s.delay_found = estimate.found;
    s.delay_ms = estimate.found ? estimate.delay_ms : 0.0f;
    s.quality = std::clamp(s.erle_db / 20.0f, 0.0f, 1.0f);
    s.drift_ppm = static_cast<float>(drift_.ratio() * 1e6);
    s.double_talk = det_.double_talk_hold != 0;
    s.converged = s.delay_found && s.erle_db >= 15.0f;
    s.signal_active = det_.render_hold != 0;
}

}  // namespace echo_cancellation::canceller
