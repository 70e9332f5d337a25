// Opening a complete capture or playback path on a device: the device stream
// with its real-time callback, a ring of mono float samples, the shared
// statistics and the processing thread's converter. The device-free half
// (ring, statistics, callback side, converter) is available on its own for
// simulated devices. Control threads only; never from a device callback.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>

#include "audio_io/capture.hpp"
#include "audio_io/device.hpp"
#include "audio_io/drift.hpp"
#include "audio_io/error.hpp"
#include "audio_io/input_converter.hpp"
#include "audio_io/output_converter.hpp"
#include "audio_io/playback.hpp"
#include "audio_io/stream_info.hpp"

namespace audio_io {

struct InputConfig {
    BufferRequest buffer{};      // device buffer size to ask for
    std::size_t frame_size = 0;  // the hop: 48 kHz samples per pipeline frame
    float ring_ms = 0.0f;        // capture ring length at the device rate
};

struct OutputConfig {
    BufferRequest buffer{};
    std::size_t frame_size = 0;
    drift::DriftConfig drift{};
    float ring_ms = 0.0f;         // playback ring length at the device rate
    float target_fill_ms = 0.0f;  // initial target fill of the playback ring
};

// The device-free halves: the callback side and the converter share a new
// ring and new statistics.
struct InputPath {
    capture::CaptureSink sink;
    input_converter::InputConverter converter;
};
struct OutputPath {
    playback::PlaybackSource source;
    output_converter::OutputConverter converter;
};

// Opened paths: the stream is not started yet; the caller starts it, stores
// its processing thread's handle in the capture statistics, and keeps stream
// and converter together (dropping the stream ends the callbacks).
struct OpenedInput {
    capture::CaptureStream stream;
    input_converter::InputConverter converter;
};
struct OpenedOutput {
    playback::PlaybackStream stream;
    output_converter::OutputConverter converter;
};

// Ring length in samples for `ring_ms` at `rate`: at least 1.
std::size_t ring_samples(std::uint32_t rate, float ring_ms);

std::expected<InputPath, AudioIoError> build_input_path(std::uint32_t rate, std::uint16_t channels,
                                                        const InputConfig& config);
std::expected<OutputPath, AudioIoError> build_output_path(std::uint32_t rate, std::uint16_t channels,
                                                          const OutputConfig& config);

// In the device's default format. Nothing stays open after an error.
std::expected<OpenedInput, AudioIoError> open_input(const device::AudioDevice& device,
                                                    const InputConfig& config);
std::expected<OpenedOutput, AudioIoError> open_output(const device::AudioDevice& device,
                                                      const OutputConfig& config);

}  // namespace audio_io
