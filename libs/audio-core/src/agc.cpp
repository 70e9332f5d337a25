/*
 * Levels the microphone voice hop by hop: it measures the hop, tracks a noise floor, decides
 * whether the hop is speech, steers a slow gain toward the target level and ramps that gain across
 * the samples. Averages, counters and the last gain carry over between calls, so hops must arrive
 * in order. The caller reports the suppressor's result after a hop, and the next process() call
 * consumes it. Switching the AGC off glides the gain back to unity instead of dropping it.
 */
#include "audio_core/agc.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "audio_core/pipeline/sample_rate.hpp"
#include "vlmx/contract.hpp"

namespace audio_core::agc {

namespace {

constexpr float kSampleRate = static_cast<float>(pipeline::kSampleRate);
// Going from 0 to 12 dB therefore takes at least four hops.
constexpr float kMaxSlewDbPerHop = 3.0f;
constexpr std::size_t kReductionRampSamples = 48;  // a gain cut takes 1 ms
constexpr float kSoftClipKnee = 0.8f;

// Hop counts are computed in single precision on purpose: 0.15 s over 10 ms
// hops lands just above 15 and gives 16.
std::uint32_t hops_for(float seconds, float hop_seconds) {
    return std::max(static_cast<std::uint32_t>(std::ceil(seconds / hop_seconds)), std::uint32_t{1});
}

// Stops at the maximum, because a wrap to 0 would start the warm-up again and make the speech
// average divide by zero.
std::uint32_t saturating_inc(std::uint32_t v) {
    return v == std::numeric_limits<std::uint32_t>::max() ? v : v + 1;
}

}  // namespace

InputAgc::InputAgc(std::size_t hop, const AgcConstants& c) {
    // Equal limits are accepted and pin the desired gain. Reversed ones must stop here, since
    // std::clamp in process() is undefined when its lower bound exceeds the upper.
    VLMX_CHECK(c.min_gain_db <= c.max_gain_db, "AGC minimum gain {} dB exceeds its maximum {} dB",
               c.min_gain_db, c.max_gain_db);
    const float s = static_cast<float>(hop) / kSampleRate;
    speech_min_hops_ = hops_for(0.4f, s);
    warmup_hops_ = hops_for(0.5f, s);
    hang_hops_ = hops_for(0.15f, s);
    suppressor_hold_hops_ = hops_for(0.06f, s);
    power_coeff_ = 1.0f - std::exp(-s / 2.5f);
    // The 1 ms minimum keeps a zero time from dividing by zero; with 10 ms hops it gives about
    // 0.99995, practically an immediate step.
    attack_coeff_ = 1.0f - std::exp(-s / std::max(c.attack_s, 0.001f));
    release_coeff_ = 1.0f - std::exp(-s / std::max(c.release_s, 0.001f));
    recovery_coeff_ = 1.0f - std::exp(-s / 0.08f);
    ceiling_ = std::pow(10.0f, std::min(c.peak_ceiling_db, 0.0f) / 20.0f);
    target_db_ = c.target_db;
    min_gain_db_ = c.min_gain_db;
    max_gain_db_ = c.max_gain_db;
}

AgcReport InputAgc::process(bool enabled, std::span<const float> input, std::span<float> output) {
    const std::size_t len = std::min(input.size(), output.size());

    // 1. Measure, non-finite samples counting as 0.
    float sum_sq = 0.0f;
    float peak = 0.0f;
    for (const float v : input) {
        const float x = std::isfinite(v) ? v : 0.0f;
        sum_sq += x * x;
        peak = std::max(peak, std::fabs(x));
    }
    const float n = static_cast<float>(std::max<std::size_t>(input.size(), 1));
    const float mean_sq = sum_sq / n;
    // The added 1e-12 keeps the logarithm finite: digital silence reads -120 dB.
    const float level = 10.0f * std::log10(mean_sq + 1e-12f);

    // 2.
    const std::uint32_t seen_before = hops_seen_;
    hops_seen_ = saturating_inc(hops_seen_);

    // 3. Noise floor: falls fast, rises fast only while warming up, then
    // creeps (and barely moves on loud hops, so speech does not become floor).
    const float d = level - noise_floor_db_;
    bool speech_candidate;
    if (d < 0.0f) {
        // A floor of -60 dB and a level of -80 dB give d = -20, so the floor drops to -65 dB.
        noise_floor_db_ = std::clamp(noise_floor_db_ + 0.25f * d, -100.0f, -25.0f);
        speech_candidate = seen_before >= warmup_hops_ && level > std::max(noise_floor_db_ + 10.0f, -60.0f);
    } else if (seen_before < warmup_hops_) {
        noise_floor_db_ = std::clamp(noise_floor_db_ + 0.05f * d, -100.0f, -25.0f);
        speech_candidate = false;
    } else {
        // At d = 5 the floor rises by 0.01 dB in this hop, at d = 30 by only 0.003 dB.
        noise_floor_db_ =
            std::clamp(noise_floor_db_ + (d < 10.0f ? d * 0.002f : d * 0.0001f), -100.0f, -25.0f);
        speech_candidate = level > std::max(noise_floor_db_ + 10.0f, -60.0f);
    }

    // 4. With a suppressor in use, a new burst counts only when its output
    // confirms it; the hang then lets the level detector carry it.
    bool active;
    // The flag is cleared on use, so a hop without a suppressor run falls back to the level
    // detector alone. The confirmation comes from earlier hops, because the pipeline runs the
    // suppressor after this method.
    if (suppressor_ran_) {
        suppressor_ran_ = false;
        if (speech_candidate && suppressor_hold_ > 0) {
            hang_ = hang_hops_;
            active = true;
        } else if (hang_ > 0) {
            --hang_;
            active = speech_candidate;
        } else {
            active = false;
        }
    } else if (speech_candidate) {
        hang_ = hang_hops_;
        active = true;
    } else {
        if (hang_ > 0) --hang_;
        active = false;
    }

    // 5. Speech level and desired gain.
    if (active) {
        speech_hops_ = saturating_inc(speech_hops_);
        // The first speech hop has weight 1 and replaces the starting value. The average is then a
        // plain mean until 1/n falls below power_coeff_, near 250 hops of 10 ms, and exponential
        // from there.
        const float weight = std::max(1.0f / static_cast<float>(speech_hops_), power_coeff_);
        speech_power_ += (mean_sq - speech_power_) * weight;
        if (speech_hops_ >= speech_min_hops_) {
            const float desired = std::clamp(target_db_ - 10.0f * std::log10(speech_power_ + 1e-12f),
                                             min_gain_db_, max_gain_db_);
            const float coeff = desired < desired_gain_db_ ? attack_coeff_ : release_coeff_;
            desired_gain_db_ += (desired - desired_gain_db_) * coeff;
        }
    }

    // 6. Applied gain, slewed.
    const float goal = enabled ? desired_gain_db_ : 0.0f;
    applied_gain_db_ += std::clamp(goal - applied_gain_db_, -kMaxSlewDbPerHop, kMaxSlewDbPerHop);
    float lin = std::pow(10.0f, applied_gain_db_ / 20.0f);

    // 7. Peak guard: a needed cut takes effect at once, recovery is smoothed.
    bool pass_through = false;
    if (enabled) {
        // With a ceiling of 0.5, a peak of 0.4 and a gain of 2, the product is 0.8 and w becomes
        // 0.625.
        float w = peak * lin > ceiling_ ? ceiling_ / (peak * lin) : 1.0f;
        if (w >= guard_) w = std::min(guard_ + (1.0f - guard_) * recovery_coeff_, w);
        guard_ = w;
        lin *= guard_;
    } else {
        guard_ += (1.0f - guard_) * recovery_coeff_;
        // Snapping to exactly 1 ends the slow approach; the pass-through test below compares for
        // equality.
        if (guard_ > 0.999f) guard_ = 1.0f;
        lin *= guard_;
        pass_through = lin == 1.0f && last_gain_ == 1.0f;
    }

    if (pass_through) {
        std::copy_n(input.begin(), len, output.begin());
    } else {
        // 8. Gain ramp from the last hop's gain, then the soft clip.
        const std::size_t whole = std::max<std::size_t>(input.size(), 1);
        // Gain rises spread over the whole hop, while cuts finish within the first 48 samples and
        // then hold.
        const std::size_t ramp = lin < last_gain_ ? std::min(whole, kReductionRampSamples) : whole;
        const float step = (lin - last_gain_) / static_cast<float>(ramp);
        constexpr float k = 1.0f - kSoftClipKnee;
        for (std::size_t i = 0; i < len; ++i) {
            const float g = i < ramp ? last_gain_ + static_cast<float>(i + 1) * step : lin;
            const float x = std::isfinite(input[i]) ? input[i] : 0.0f;
            float y = g * x;
            if (enabled && std::fabs(y) > kSoftClipKnee) {
                // The curve joins the straight line at the knee and cannot exceed 1: a magnitude
                // of 1.0 becomes about 0.952.
                const float magnitude = kSoftClipKnee + k * std::tanh((std::fabs(y) - kSoftClipKnee) / k);
                y = std::copysign(magnitude, y);
            }
            output[i] = y;
        }
    }

    // 9.
    last_gain_ = lin;

    // 10.
    AgcReport report;
    // This is the slewed gain alone, without the peak guard's cut.
    report.gain_db = applied_gain_db_;
    report.speech_level_db =
        speech_hops_ >= speech_min_hops_ ? 10.0f * std::log10(speech_power_ + 1e-12f) : -120.0f;
    report.speech = active;
    return report;
}

}  // namespace audio_core::agc
