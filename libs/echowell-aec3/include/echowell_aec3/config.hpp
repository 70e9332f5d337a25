// The one configuration record of the block echo canceller. Every component
// takes the values it needs from it when built; the defaults are the values
// the canceller runs with. Plain data: copied by value, never changed after
// validate().
#pragma once
#include <cstddef>
#include <cstdint>

namespace echowell_aec3::config {

// The defaults below fill this by position, so reordering fields would silently give the floats
// other meanings.
struct RefinedFilterSettings {
    std::size_t blocks;
    float leak_converged;
    float leak_diverged;
    float error_min;
    float error_max;
    float power_gate;
};

// Also filled by position: {13, 0.2f, 20075344.0f} means 13 blocks, step size 0.2 and that power
// gate.
struct CoarseFilterSettings {
    std::size_t blocks;
    float step_size;
    float power_gate;
};

struct MixingSettings {
    float activity_threshold;
    bool downmix;
    bool adaptive_selection;
    bool prefer_first_two;
};

// Every default mask keeps `enr_pass` below `enr_suppress`, for example 0.3 and 0.4; keep that
// order when tuning.
struct MaskThresholds {
    float enr_pass;
    float enr_suppress;
    float emr_pass;
};

// Two masks of three floats plus two limits make the eight values that validate_tuning() clamps,
// so a new field needs a matching change there.
struct SuppressionTuning {
    MaskThresholds mask_low;
    MaskThresholds mask_high;
    float max_increase;
    float max_decrease_low;
};

struct SubbandNearend {
    std::size_t band1_low = 1;
    std::size_t band1_high = 1;
    std::size_t band2_low = 1;
    std::size_t band2_high = 1;
    std::size_t average_blocks = 1;
    float nearend_threshold = 1.0f;
    float snr_threshold = 1.0f;
};

struct HighBands {
    float enr_threshold = 1.0f;
    float max_gain_during_echo = 1.0f;
    float anti_howling_threshold = 400.0f;
    float anti_howling_gain = 1.0f;
};

// At 250 blocks per second, the 50 hold blocks last 200 ms and the 12 trigger blocks 48 ms. Entry
// and exit use separate thresholds, 0.25 and 10.
struct DominantNearend {
    float enr_threshold = 0.25f;
    float enr_exit_threshold = 10.0f;
    float snr_threshold = 30.0f;
    std::int32_t hold_blocks = 50;
    std::int32_t trigger_blocks = 12;
    bool use_in_initial_phase = true;
    bool unbounded_echo_spectrum = true;
};

// BlockProcessor and AecState keep their own copies, so changing a record after building them does
// not reach them. Call validate() first: it edits the record in place, and false means that
// something was corrected.
struct EchoCanceller3Config {
    // Render buffering.
    std::size_t excess_render_check_blocks = 250;
    // Eight blocks are 32 ms of audio, against a check interval of 250 blocks, or one second.
    std::size_t excess_render_limit_blocks = 8;

    // Render levels (16-bit sample scale).
    float active_render_limit = 100.0f;
    float poor_excitation_limit = 150.0f;
    float poor_excitation_limit_factor8 = 20.0f;
    // Given in decibels, so 0 means a gain of one, not silence.
    float render_gain_db = 0.0f;

    // Echo model.
    std::size_t noise_floor_hold_blocks = 50;
    std::size_t echo_window_before_blocks = 1;
    std::size_t echo_window_after_blocks = 1;
    float min_noise_floor_power = 1638400.0f;
    float stationary_gate_slope = 10.0f;
    float noise_gate_power = 27509.42f;
    float noise_gate_slope = 0.3f;
    bool reverb_in_nonlinear_mode = true;

    // Adaptive filters.
    RefinedFilterSettings filter_refined{13, 0.00005f, 0.05f, 0.001f, 2.0f, 20075344.0f};
    // The start set is one block shorter, 48 ms instead of 52 ms, and its leak values are 100 and
    // 10 times those of `filter_refined`.
    RefinedFilterSettings filter_refined_start{12, 0.005f, 0.5f, 0.001f, 2.0f, 20075344.0f};
    CoarseFilterSettings filter_coarse{13, 0.2f, 20075344.0f};
    // The step size is 4.5 times that of `filter_coarse`, trading steadiness for faster adaptation
    // at the start.
    CoarseFilterSettings filter_coarse_start{12, 0.9f, 20075344.0f};
    // 250 blocks make a change of settings last one second.
    std::size_t filter_ramp_blocks = 250;
    // Measured in seconds, unlike the block counts around it: 2.5 s is 625 blocks.
    float initial_state_seconds = 2.5f;
    std::int32_t coarse_reset_hold_blocks = 25;
    bool conservative_initial_phase = false;
    bool use_coarse_output = true;
    // AecState::usable_linear_estimate() also requires this flag, so false makes it report no
    // usable estimate however well the filters have converged.
    bool use_linear_output = true;
    bool highpass_reference = false;
    bool export_linear_output = false;

    // Delay estimation.
    std::size_t delay_default_blocks = 5;
    // A factor of 4 turns a 64-sample block into 16 samples at 4 kHz; a factor that does not
    // divide 64 would leave no whole number of samples per block.
    std::size_t delay_decimation = 4;
    std::size_t delay_filter_count = 5;
    // Counted in samples, not blocks: 32 is half a block, or 2 ms.
    std::size_t delay_headroom_samples = 32;
    std::size_t delay_hysteresis_blocks = 1;
    std::size_t delay_fixed_capture_samples = 0;
    std::int32_t delay_select_initial = 5;
    std::int32_t delay_select_converged = 20;
    float delay_smoothing = 0.7f;
    float delay_smoothing_found = 0.7f;
    float delay_candidate_threshold = 0.2f;
    MixingSettings render_mixing{10000.0f, false, true, true};
    // Differs from `render_mixing` only in the last flag: the capture side does not prefer its
    // first two channels.
    MixingSettings capture_mixing{10000.0f, false, true, false};
    bool external_delay = false;
    bool log_delay_changes = false;
    bool detect_pre_echo = true;

    // ERLE estimation.
    std::size_t erle_sections = 1;
    float erle_min = 1.0f;
    // A ratio of 1 means no echo reduction; the upper limits are 4 for low bands and 1.5 for high
    // ones.
    float erle_max_low = 4.0f;
    float erle_max_high = 1.5f;
    bool erle_onset_detection = true;
    bool erle_quality_floor_zero = true;
    bool erle_quality_cap_one = true;

    // Suppressor.
    SuppressionTuning tuning_normal{{0.3f, 0.4f, 0.3f}, {0.07f, 0.1f, 0.3f}, 2.0f, 0.25f};
    // Tolerates far more than `tuning_normal` in the low mask: an enr of 0.5 is above the normal
    // `enr_suppress` of 0.4 but below the `enr_pass` of 1.09 here.
    SuppressionTuning tuning_nearend{{1.09f, 1.1f, 0.3f}, {0.1f, 0.3f, 0.3f}, 2.0f, 0.25f};
    SubbandNearend subband_nearend{};
    HighBands high_bands{};
    std::size_t nearend_average_blocks = 4;
    std::int32_t hf_limit_first_band = 16;
    std::int32_t hf_limit_band_count = 1;
    std::int32_t lf_smoothing_permanent_last_band = 0;
    std::int32_t lf_smoothing_last_band = 5;
    std::int32_t lf_last_band = 5;
    std::int32_t hf_first_band = 8;
    // Growth by a factor alone cannot leave zero, so the floor has to be positive. Doubling from
    // 0.00001 passes 1 after 17 steps.
    float first_increase_floor = 0.00001f;
    DominantNearend dominant_nearend{};
    bool lf_smoothing_initial_phase = true;
    bool use_subband_nearend = false;
    bool conservative_hf = false;

    // Comfort noise.
    float noise_floor_dbfs = -96.03406f;

    // Stereo detection (carried, not read).
    float stereo_threshold = 0.0f;
    // In seconds as well: 300 s would be 75000 blocks.
    std::int32_t stereo_timeout_seconds = 300;
    float stereo_hysteresis_seconds = 2.0f;
    bool stereo_detection = true;

    // Echo audibility.
    float audibility_low_render_limit = 256.0f;
    float audibility_normal_render_limit = 64.0f;
    float audibility_floor_power = 128.0f;
    float audibility_threshold_low = 10.0f;
    float audibility_threshold_mid = 10.0f;
    float audibility_threshold_high = 10.0f;
    bool audibility_stationarity = false;
    bool audibility_stationarity_at_init = false;

    // Echo path strength.
    float echo_gain_default = 1.0f;
    float echo_length_default = 0.83f;
    float echo_length_nearend = 0.83f;
    bool echo_can_saturate = true;
    bool erl_bounded = false;
    bool erle_onset_compensation_nearend = false;
    bool conservative_tail_response = true;

    // Echo path traits and transparent mode.
    bool clock_drift = false;
    bool linear_stable_echo_path = false;
    bool probabilistic_transparent_mode = false;

    // Corrects every field that lies outside its allowed range, in place.
    // Returns true when nothing had to change.
    bool validate();
};

// Clamps the tuning's eight floats to 0 ..= 100; true when none changed.
bool validate_tuning(SuppressionTuning& tuning);

}  // namespace echowell_aec3::config
