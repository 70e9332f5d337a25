/*
 * Delivers captured audio as frames of a fixed size at the pipeline's rate, reading from the ring
 * that the capture callback fills. At equal rates the samples are popped directly; otherwise they
 * pass through a resampler that asks for a varying amount of input. A backlog can be cut down, and
 * the frames that follow then blend the dropped audio into the kept audio to avoid a click.
 */
#include "audio_io/input_converter.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <fmt/format.h>
#include <vlmx/contract.hpp>

#include "audio_core/pipeline/sample_rate.hpp"

namespace audio_io::input_converter {
namespace {

constexpr std::uint32_t kPipelineRate = audio_core::pipeline::kSampleRate;

// Five milliseconds at the given rate, at least one sample: 48000 Hz gives 240, and 44100 Hz gives
// 220.5, rounded to 221.
std::size_t fade_samples(std::uint32_t rate) {
    const double k = std::round(static_cast<double>(rate) * 5.0 / 1000.0);
    return std::max<std::size_t>(1, static_cast<std::size_t>(k));
}

}  // namespace

std::expected<InputConverter, AudioIoError> InputConverter::create(
    ring::Consumer consumer, std::uint32_t device_rate, std::size_t frame_size,
    std::shared_ptr<stats::StreamStats> stats) {
    if (device_rate == 0) return std::unexpected(AudioIoError::invalid_config("device rate is zero"));
    if (frame_size == 0) return std::unexpected(AudioIoError::invalid_config("frame size is zero"));

    std::optional<Resampling> resampling;
    if (device_rate == kPipelineRate) {
        // A ring that cannot hold one hop would open fine and never deliver a frame.
        if (consumer.capacity() < frame_size) {
            return std::unexpected(AudioIoError::invalid_config(
                fmt::format("capture ring ({} samples) is smaller than one frame ({})", consumer.capacity(),
                            frame_size)));
        }
    } else {
        // The output side is fixed, so the resampler is built around one frame per call and its
        // input need varies instead. The ratio is output rate over input rate.
        auto converter =
            resample::mono_sinc(frame_size, resample::FixedSide::Output,
                                static_cast<double>(kPipelineRate) / static_cast<double>(device_rate), 1.0);
        if (!converter) return std::unexpected(std::move(converter.error()));
        const std::size_t max_input = std::max<std::size_t>(1, converter->input_frames_max());
        // The largest input the resampler may ask for has to fit into the ring, or next_frame
        // could wait forever for it.
        if (consumer.capacity() < max_input) {
            return std::unexpected(AudioIoError::invalid_config(
                fmt::format("capture ring ({} samples) is smaller than one resampler chunk ({})",
                            consumer.capacity(), max_input)));
        }
        // The input buffer is sized for the worst case here, so next_frame only takes a part of
        // it. The expected input per hop may be fractional; at twice the pipeline rate and 480
        // samples per frame it is 960.
        resampling.emplace(Resampling{
            .converter = std::move(*converter),
            .input = std::vector<float>(max_input),
            .expected_per_hop = static_cast<double>(device_rate) * static_cast<double>(frame_size) /
                                static_cast<double>(kPipelineRate),
            .aligned = false,
        });
    }
    return InputConverter(std::move(consumer), device_rate, frame_size, std::move(stats),
                          std::move(resampling));
}

InputConverter::InputConverter(ring::Consumer consumer, std::uint32_t device_rate, std::size_t hop,
                               std::shared_ptr<stats::StreamStats> stats,
                               std::optional<Resampling> resampling)
    : fade_(fade_samples(device_rate), 0.0f),
      resampling_(std::move(resampling)),
      consumer_(std::move(consumer)),
      stats_(std::move(stats)),
      hop_(hop),
      device_rate_(device_rate) {}

// Blends along a raised cosine whose two weights add up to 1. With a length of 4 the new audio
// starts at a weight of about 0.04 and ends at about 0.96. The position is kept between calls, so
// a fade longer than one block continues in the next, and a finished fade leaves the samples
// alone.
void InputConverter::crossfade(std::span<float> samples) noexcept {
    const double length = static_cast<double>(fade_length_);
    for (std::size_t j = 0; j < samples.size() && fade_position_ < fade_length_; ++j, ++fade_position_) {
        const auto w = static_cast<float>(
            0.5 - 0.5 * std::cos(std::numbers::pi * (static_cast<double>(fade_position_) + 0.5) / length));
        samples[j] = (1.0f - w) * fade_[fade_position_] + w * samples[j];
    }
}

// Returns false, with nothing consumed, until enough samples are held for a whole frame.
bool InputConverter::next_frame(std::span<float> frame) noexcept {
    VLMX_CHECK(frame.size() == hop_, "next_frame needs a buffer of exactly one frame");

    if (!resampling_) {
        if (consumer_.available() < hop_) return false;
        consumer_.pop(frame);
        crossfade(frame);
        return true;
    }

    Resampling& rs = *resampling_;
    const std::size_t need = rs.converter.input_frames_next();
    const std::size_t held = consumer_.available();
    if (held < need) return false;
    if (!rs.aligned) {
        // Start on a hop boundary of the backlog: what stays buffered beyond this
        // frame's input is then a whole number of hops.
        rs.aligned = true;
        // Done once, at the first frame. If 500 samples are needed, 2500 are held and a hop takes
        // 960, the surplus is 2000 and its remainder 80 is discarded. After this frame's input
        // 1920 samples remain, which is two hops.
        const double surplus = static_cast<double>(held - need);
        consumer_.discard(static_cast<std::size_t>(std::fmod(surplus, rs.expected_per_hop)));
    }
    const std::span<float> input(rs.input.data(), need);
    consumer_.pop(input);
    // The fade comes before the resampler because the saved samples are at the device rate.
    crossfade(input);

    auto done = rs.converter.process(input, frame);
    if (!done) {
        // The input has already been consumed, so a failed conversion still counts as a frame and
        // yields silence. A short result is filled up with zeros in the same way.
        std::fill(frame.begin(), frame.end(), 0.0f);
    } else if (done->output_frames < frame.size()) {
        std::fill(frame.begin() + static_cast<std::ptrdiff_t>(done->output_frames), frame.end(), 0.0f);
    }
    return true;
}

std::size_t InputConverter::trim_backlog_faded(float keep_ms) noexcept {
    // Written so that NaN counts as 0 too.
    const double ms = keep_ms > 0.0f ? static_cast<double>(keep_ms) : 0.0;
    const double keep = std::trunc(ms * static_cast<double>(device_rate_) / 1000.0);
    const std::size_t held = consumer_.available();
    // Compared as floating point before any conversion, so a huge or infinite keep_ms returns here
    // and is not cast to an integer out of range.
    if (keep >= static_cast<double>(held)) return 0;
    const std::size_t drop = held - static_cast<std::size_t>(keep);
    // Keeping 20 ms at 48000 Hz means 960 samples; with 3000 held, 2040 are dropped and the first
    // 240 of those are saved for the fade.
    const std::size_t faded = std::min(drop, fade_.size());
    // These oldest samples would have been delivered next, so fading out from them continues the
    // waveform already sent. They must be copied before the discard releases them.
    consumer_.peek(std::span<float>(fade_.data(), faded));
    consumer_.discard(drop);
    fade_length_ = faded;
    // Starts the fade anew; one still in progress is replaced.
    fade_position_ = 0;
    return drop;
}

}  // namespace audio_io::input_converter
