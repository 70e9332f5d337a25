/*
 * Forces every tuning value it checks into its permitted range, so that the code using the
 * configuration can skip range checks. Corrections are made in place, and the result tells whether
 * the configuration was already valid, not whether it is usable afterwards. Small helpers fix one
 * field each and report a change; validate() gathers these reports without stopping at the first.
 * The order of steps matters, because several limits come from fields that must have been
 * corrected earlier, such as the refined filter length and the band edges.
 */
#include "echowell_aec3/config.hpp"

#include <algorithm>
#include <cmath>

namespace echowell_aec3::config {
namespace {

// Each helper corrects one field and reports whether it had to.
bool clamp_float(float& value, float lo, float hi) {
    // std::clamp passes NaN through, since both of its comparisons fail, so NaN is replaced by lo
    // afterwards. With finite limits an infinity already ends at the nearer limit: +inf in 0..1
    // becomes 1 and counts as a change.
    const float before = value;
    float v = std::clamp(value, lo, hi);
    if (std::isnan(value) || !std::isfinite(v)) v = lo;
    value = v;
    return std::isnan(before) || v != before;
}

template <typename T>
bool clamp_int(T& value, T lo, T hi) {
    // Callers must guarantee lo <= hi, because std::clamp is undefined otherwise. This matters
    // where a limit is itself a configuration field.
    const T before = value;
    value = std::clamp(value, lo, hi);
    return value != before;
}

bool at_most(std::size_t& value, std::size_t hi) { return clamp_int<std::size_t>(value, 0, hi); }

bool validate_refined(RefinedFilterSettings& s) {
    bool changed = false;
    // A filter needs at least one block. The refined length also serves as an upper limit in
    // validate(), where zero would give an inverted range.
    if (s.blocks < 1) {
        s.blocks = 1;
        changed = true;
    }
    changed |= clamp_float(s.leak_converged, 0.0f, 1000.0f);
    changed |= clamp_float(s.leak_diverged, 0.0f, 1000.0f);
    changed |= clamp_float(s.error_min, 0.0f, 1000.0f);
    changed |= clamp_float(s.error_max, 0.0f, 100000000.0f);
    changed |= clamp_float(s.power_gate, 0.0f, 100000000.0f);
    return changed;
}

bool validate_coarse(CoarseFilterSettings& s) {
    bool changed = false;
    if (s.blocks < 1) {
        s.blocks = 1;
        changed = true;
    }
    changed |= clamp_float(s.step_size, 0.0f, 1.0f);
    changed |= clamp_float(s.power_gate, 0.0f, 100000000.0f);
    return changed;
}

}  // namespace

// Returns true when nothing had to be corrected, the reverse of the helpers above, which is why
// validate() negates the result before merging it.
bool validate_tuning(SuppressionTuning& t) {
    bool changed = false;
    for (float* v :
         {&t.mask_low.enr_pass, &t.mask_low.enr_suppress, &t.mask_low.emr_pass, &t.mask_high.enr_pass,
          &t.mask_high.enr_suppress, &t.mask_high.emr_pass, &t.max_increase, &t.max_decrease_low}) {
        changed |= clamp_float(*v, 0.0f, 100.0f);
    }
    return !changed;
}

bool EchoCanceller3Config::validate() {
    bool changed = false;

    // Any other factor falls back to 4, even 16, since the decimator has filter designs for 4 and
    // 8 alone.
    if (delay_decimation != 4 && delay_decimation != 8) {
        delay_decimation = 4;
        changed = true;
    }
    changed |= at_most(delay_default_blocks, 5000);
    changed |= at_most(delay_filter_count, 5000);
    changed |= at_most(delay_headroom_samples, 5000);
    changed |= at_most(delay_hysteresis_blocks, 5000);
    changed |= at_most(delay_fixed_capture_samples, 5000);
    changed |= clamp_float(delay_smoothing, 0.0f, 1.0f);
    changed |= clamp_float(delay_candidate_threshold, 0.0f, 1.0f);
    changed |= clamp_int<std::int32_t>(delay_select_initial, 1, 250);
    changed |= clamp_int<std::int32_t>(delay_select_converged, 1, 250);

    changed |= validate_refined(filter_refined);
    changed |= validate_refined(filter_refined_start);
    // The start-up filter may not be longer than the final one. Both lengths are already at least
    // 1 here; refined 10 with start 13 gives start 10.
    if (filter_refined.blocks < filter_refined_start.blocks) {
        filter_refined_start.blocks = filter_refined.blocks;
        changed = true;
    }
    changed |= validate_coarse(filter_coarse);
    changed |= validate_coarse(filter_coarse_start);
    if (filter_coarse.blocks < filter_coarse_start.blocks) {
        filter_coarse_start.blocks = filter_coarse.blocks;
        changed = true;
    }

    changed |= at_most(filter_ramp_blocks, 100000);
    changed |= clamp_float(initial_state_seconds, 0.0f, 100.0f);
    changed |= clamp_int<std::int32_t>(coarse_reset_hold_blocks, 0, 250000);

    changed |= clamp_float(erle_min, 1.0f, 100000.0f);
    changed |= clamp_float(erle_max_low, 1.0f, 100000.0f);
    changed |= clamp_float(erle_max_high, 1.0f, 100000.0f);
    // The minimum gives way to the smaller maximum, so min <= max holds for both ranges. With a
    // minimum of 5 and maxima of 4 and 1.5 it becomes 1.5, and it cannot drop below 1 because both
    // maxima were clamped first.
    if (erle_min > erle_max_low || erle_min > erle_max_high) {
        erle_min = std::min(erle_max_low, erle_max_high);
        changed = true;
    }
    // Relies on filter_refined.blocks having been raised to at least 1 above.
    changed |= clamp_int<std::size_t>(erle_sections, 1, filter_refined.blocks);

    changed |= clamp_float(echo_gain_default, 0.0f, 1000000.0f);
    changed |= clamp_float(echo_length_default, -1.0f, 1.0f);
    changed |= clamp_float(echo_length_nearend, -1.0f, 1.0f);

    constexpr float kMaxPower = 1073741824.0f;  // 32768 squared
    for (float* v : {&audibility_low_render_limit, &audibility_normal_render_limit, &audibility_floor_power,
                     &audibility_threshold_low, &audibility_threshold_mid, &audibility_threshold_high,
                     &active_render_limit, &poor_excitation_limit, &poor_excitation_limit_factor8}) {
        changed |= clamp_float(*v, 0.0f, kMaxPower);
    }

    changed |= clamp_float(min_noise_floor_power, 0.0f, 2000000.0f);
    changed |= clamp_float(stationary_gate_slope, 0.0f, 1000000.0f);
    changed |= clamp_float(noise_gate_power, 0.0f, 1000000.0f);
    changed |= clamp_float(noise_gate_slope, 0.0f, 1000000.0f);
    changed |= at_most(noise_floor_hold_blocks, 1000);
    changed |= at_most(echo_window_before_blocks, 100);
    changed |= at_most(echo_window_after_blocks, 100);

    changed |= clamp_float(noise_floor_dbfs, -200.0f, 0.0f);
    changed |= clamp_int<std::size_t>(nearend_average_blocks, 1, 5000);

    changed |= !validate_tuning(tuning_normal);
    changed |= !validate_tuning(tuning_nearend);

    changed |= clamp_int<std::int32_t>(lf_smoothing_permanent_last_band, 0, 64);
    changed |= clamp_int<std::int32_t>(lf_smoothing_last_band, 0, 64);
    // Capped at 63 rather than 64 so that lf_last_band + 1 is at most 64 and the next clamp has a
    // valid range. A value of 63 forces hf_first_band to 64.
    changed |= clamp_int<std::int32_t>(lf_last_band, 0, 63);
    changed |= clamp_int<std::int32_t>(hf_first_band, lf_last_band + 1, 64);

    changed |= clamp_int<std::int32_t>(dominant_nearend.hold_blocks, 0, 10000);
    changed |= clamp_int<std::int32_t>(dominant_nearend.trigger_blocks, 0, 10000);
    changed |= clamp_float(dominant_nearend.enr_threshold, 0.0f, 1000000.0f);
    changed |= clamp_float(dominant_nearend.snr_threshold, 0.0f, 1000000.0f);

    auto& sb = subband_nearend;
    // Each low edge is corrected before it becomes the lower limit of its high edge. An inverted
    // pair such as 20..10 turns into the empty step 20..20.
    changed |= at_most(sb.band1_low, 65);
    changed |= clamp_int<std::size_t>(sb.band1_high, sb.band1_low, 65);
    changed |= at_most(sb.band2_low, 65);
    changed |= clamp_int<std::size_t>(sb.band2_high, sb.band2_low, 65);
    changed |= clamp_int<std::size_t>(sb.average_blocks, 1, 1024);
    changed |= clamp_float(sb.nearend_threshold, 0.0f, 1e24f);
    changed |= clamp_float(sb.snr_threshold, 0.0f, 1e24f);

    changed |= clamp_int<std::int32_t>(hf_limit_first_band, 1, 64);
    // Keeps first band plus count within 64: starting at band 60 leaves room for at most 4.
    changed |= clamp_int<std::int32_t>(hf_limit_band_count, 0, 64 - hf_limit_first_band);

    changed |= clamp_float(high_bands.enr_threshold, 0.0f, 1000000.0f);
    changed |= clamp_float(high_bands.max_gain_during_echo, 0.0f, 1.0f);
    changed |= clamp_float(high_bands.anti_howling_threshold, 0.0f, kMaxPower);
    changed |= clamp_float(high_bands.anti_howling_gain, 0.0f, 1.0f);

    changed |= clamp_float(first_increase_floor, 0.0f, 1000000.0f);
    return !changed;
}

}  // namespace echowell_aec3::config
