// Asynchronous windowed-sinc sample-rate converter for one channel: the only
// rate converter of the device layer. One side of each call is fixed (the
// chunk); the other varies with the converter's phase and ratio. The ratio may
// be steered while running and moves to a new value smoothly within one call.
// Built on a control thread; process() allocates nothing and never blocks.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "audio_io/error.hpp"

namespace audio_io::resample {

// Which side of a call has the fixed chunk size.
enum class FixedSide : std::uint8_t { Input = 0, Output = 1 };

// A construction or processing failure, with the converter's own text.
class ResampleError {
public:
    explicit ResampleError(std::string message) : message_(std::move(message)) {}
    const std::string& message() const { return message_; }

private:
    std::string message_;
};

// What one call took and gave.
struct Processed {
    std::size_t input_frames = 0;
    std::size_t output_frames = 0;
};

// Where one output frame meets the input and the kernel table: the first
// input frame of its window, the first of the four table rows around its
// phase, and the cubic weights of those rows.
struct KernelTap {
    std::ptrdiff_t first = 0;
    std::size_t row = 0;
    std::array<float, 4> weights{};
};

class SincResampler {
public:
    static constexpr std::size_t kSincLen = 128;
    static constexpr std::size_t kOversampling = 128;

    // ratio = output rate / input rate. The ratio may later be moved within
    // [ratio / max_relative_ratio, ratio * max_relative_ratio].
    static std::expected<SincResampler, ResampleError> create(std::size_t chunk, FixedSide fixed,
                                                              double ratio, double max_relative_ratio);

    FixedSide fixed_side() const { return fixed_; }
    std::size_t chunk_size() const { return chunk_; }

    // Input frames the next process() call consumes. Fixed output: it varies
    // with the phase (and with a ratio ramp still to be run); fixed input: the chunk.
    std::size_t input_frames_next() const;
    // Upper bounds over every call, for sizing the caller's buffers.
    std::size_t input_frames_max() const { return input_max_; }
    std::size_t output_frames_max() const { return output_max_; }

    double nominal_ratio() const { return nominal_ratio_; }
    double max_relative_ratio() const { return max_relative_; }
    // The ratio in force at the end of the last call.
    double ratio() const { return ratio_; }
    double target_ratio() const { return target_ratio_; }

    // Sets the ratio. With ramp the next call glides linearly from the current
    // ratio to the new one; without it the new ratio holds at once.
    // A ratio outside the allowed range is refused and changes nothing.
    std::expected<void, ResampleError> set_ratio(double ratio, bool ramp);
    std::expected<void, ResampleError> set_ratio_relative(double relative, bool ramp);

    // Fixed output: consumes input_frames_next() frames from the front of
    // `input` (more may be passed; they are left) and writes the chunk into
    // `output`. Fixed input: consumes the chunk and writes a varying number of
    // frames (at most output_frames_max()). On error nothing is consumed.
    std::expected<Processed, ResampleError> process(std::span<const float> input, std::span<float> output);

    // Group delay in output frames: half the sinc length, in input frames, at
    // the current ratio.
    double delay_output_frames() const;

    // Back to the state after construction (silent history, start phase, ratio
    // at its target).
    void reset();

    // The cutoff in use, relative to the input Nyquist frequency.
    double cutoff() const { return cutoff_; }

private:
    SincResampler() = default;
    double position_after(std::size_t outputs) const;
    KernelTap tap_at(double position) const;
    bool ratio_allowed(double ratio) const;

    FixedSide fixed_ = FixedSide::Output;
    std::size_t chunk_ = 0;
    double nominal_ratio_ = 1.0;
    double max_relative_ = 1.0;
    double ratio_ = 1.0;
    double target_ratio_ = 1.0;
    double cutoff_ = 0.0;
    std::size_t input_max_ = 0;
    std::size_t output_max_ = 0;
    // Position of the next output frame in input frames, relative to the first
    // frame of the next input chunk; negative positions are in the history.
    double position_ = 0.0;
    // Runs the planned outputs of one call, in the widest form this processor runs.
    void (*run_)(const float* x, const float* table, std::size_t taps, const KernelTap* plan,
                 std::size_t count, float* out) noexcept = nullptr;
    // One call's outputs, planned before the kernel runs them.
    std::vector<KernelTap> plan_;
    // kOversampling + 3 rows of kSincLen taps: sub-sample phases -1 .. kOversampling + 1,
    // so that the cubic interpolation always finds four neighbouring rows.
    std::vector<float> table_;
    // kHistory previous input frames followed by room for one call's input.
    std::vector<float> buffer_;
};

// The one factory of the device layer's converters: one channel, sinc length
// 128, oversampling 128, cubic interpolation, Blackman-Harris window squared,
// automatic cutoff. A construction failure is `Resampler` with its text.
std::expected<SincResampler, AudioIoError> mono_sinc(std::size_t chunk, FixedSide fixed, double ratio,
                                                     double max_relative_ratio);

}  // namespace audio_io::resample
