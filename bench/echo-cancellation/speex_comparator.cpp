/*
 * Rounds each frame to 16-bit buffers, runs the canceller into a third, lets the preprocessor
 * rework that one in place, then scales it back over the caller's microphone samples.
 */
#include "speex_comparator.hpp"

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>

namespace {
// Clamps after scaling, so 1.0 becomes 32767 instead of overflowing at 32768; -1.0 maps exactly to
// -32768.
std::int16_t to_i16(float v) {
    return static_cast<std::int16_t>(std::lround(std::clamp(v * 32768.0f, -32768.0f, 32767.0f)));
}
}  // namespace

SpeexComparator::SpeexComparator(std::uint32_t rate, std::size_t frame, double filter_ms)
    : frame_(frame), mic_(frame), ref_(frame), out_(frame) {
    // The filter length is in samples: 200 ms at 48000 Hz gives 9600.
    const int taps = static_cast<int>(std::lround(filter_ms * rate / 1000.0));
    echo_ = speex_echo_state_init(static_cast<int>(frame), taps);
    int sample_rate = static_cast<int>(rate);
    speex_echo_ctl(echo_, SPEEX_ECHO_SET_SAMPLING_RATE, &sample_rate);
    preprocess_ = speex_preprocess_state_init(static_cast<int>(frame), sample_rate);
    speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_SET_ECHO_STATE, echo_);
}

SpeexComparator::~SpeexComparator() {
    // Goes first because the preprocessor was given a pointer to the echo state.
    speex_preprocess_state_destroy(preprocess_);
    speex_echo_state_destroy(echo_);
}

void SpeexComparator::process(std::span<float> mic, std::span<const float> reference) {
    // A wrongly sized frame leaves the microphone samples unchanged and advances neither state.
    if (mic.size() != frame_ || reference.size() != frame_) return;
    for (std::size_t i = 0; i < frame_; ++i) {
        mic_[i] = to_i16(mic[i]);
        ref_[i] = to_i16(reference[i]);
    }
    speex_echo_cancellation(echo_, mic_.data(), ref_.data(), out_.data());
    speex_preprocess_run(preprocess_, out_.data());
    for (std::size_t i = 0; i < frame_; ++i) mic[i] = static_cast<float>(out_[i]) / 32768.0f;
}
