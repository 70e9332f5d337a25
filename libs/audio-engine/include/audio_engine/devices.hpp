// How the processing thread gets its devices: an owned opener that gives a
// Setup (converters, streams, device facts) at start and again after a
// device loss, the real-device opener with its picking and fallback rules,
// a one-shot opener for devices made in advance, and the timing facts of an
// opened setup. Everything here runs on the processing thread.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio_engine/config.hpp"
#include "audio_engine/error.hpp"
#include "audio_io/capture.hpp"
#include "audio_io/device.hpp"
#include "audio_io/input_converter.hpp"
#include "audio_io/output_converter.hpp"
#include "audio_io/playback.hpp"
#include "audio_io/stats.hpp"

namespace audio_engine::devices {

enum class DevicePick : std::uint8_t { Configured = 0, OriginalOnly = 1, OriginalOrDefault = 2 };

struct DeviceRef {
    std::string id;
    std::string name;
};

struct DeviceSide {
    std::string name;
    std::optional<std::uint32_t> buffer;  // the buffer request, when the device's range accepted it
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
};

// The running device streams; dropping them stops the callbacks.
struct Streams {
    audio_io::capture::CaptureStream input;
    audio_io::playback::PlaybackStream output;
};

struct Setup {
    audio_io::input_converter::InputConverter input;
    audio_io::output_converter::OutputConverter output;
    DeviceSide input_info;
    DeviceSide output_info;
    std::optional<Streams> streams;  // absent for simulated devices
    std::uint32_t input_buffer_frames = 512;
    std::uint32_t output_buffer_frames = 512;
    float target_fill_ms = 0.0f;
    bool fallback_used = false;
    // The input's fallback is another real microphone: the system default
    // was one of our own devices.
    bool input_fallback_not_default = false;
};

// The timing facts of an opened setup, shared with the status.
struct Ready {
    DeviceSide input_info;
    DeviceSide output_info;
    std::shared_ptr<audio_io::stats::StreamStats> input_stats;
    std::shared_ptr<audio_io::stats::StreamStats> output_stats;
    std::uint64_t hop = 0;
    std::uint64_t input_resampler_delay = 0;  // 48 kHz samples
    std::uint64_t pipeline_latency = 0;       // 48 kHz samples
    std::uint64_t output_latency = 0;         // resampler delay plus target fill, 48 kHz samples
    std::uint64_t output_resampler_delay = 0;
    std::uint32_t input_rate = 0;
    std::uint32_t output_rate = 0;
    std::uint32_t input_buffer_frames = 0;
    std::uint32_t output_buffer_frames = 0;
};

Ready make_ready(const Setup& setup, std::uint64_t hop, std::uint64_t pipeline_latency);

class DeviceOpener {
public:
    virtual ~DeviceOpener() = default;
    virtual std::expected<Setup, error::EngineError> open(std::uint64_t hop, DevicePick input,
                                                          DevicePick output) = 0;
    virtual bool can_reopen() const { return true; }
    // Notes collected while picking devices; the list is emptied.
    virtual std::vector<std::string> take_notes() { return {}; }
    // The name of the input that the open input falls back from, when that
    // device is listed again; nothing while the input is no fallback. Any
    // thread; it may ask the sound server.
    virtual std::optional<std::string> replaced_input_back() { return std::nullopt; }
};

struct Picked {
    audio_io::device::AudioDevice device;
    bool fallback = false;
    bool instead_of_default = false;  // the system default was our own device
};

// Finds the device of one direction for a pick. Unless feedback is allowed
// it never takes one of our own devices as the input: the system default is
// passed over for the first other real microphone, a configured own device
// is an error, and a fallback with neither keeps waiting. It refuses to fall
// back to a loudspeaker output. Each refusal is noted once per device name.
std::expected<Picked, audio_io::AudioIoError> pick_device(
    audio_io::host::AudioHost host, audio_io::device::Direction direction, DevicePick pick,
    const std::optional<std::string>& configured, const std::optional<DeviceRef>& original,
    bool allow_feedback, std::vector<std::string>& noted, std::vector<std::string>& notes);

// Real devices through the device layer.
class RealDevices final : public DeviceOpener {
public:
    explicit RealDevices(config::EngineConfig config) : config_(std::move(config)) {}
    std::expected<Setup, error::EngineError> open(std::uint64_t hop, DevicePick input,
                                                  DevicePick output) override;
    std::vector<std::string> take_notes() override { return std::exchange(notes_, {}); }
    std::optional<std::string> replaced_input_back() override;

private:
    std::mutex replaced_mutex_;
    std::optional<DeviceRef> replaced_input_;  // the original while the input is a fallback
    std::vector<std::string> notes_;
    std::vector<std::string> noted_;
    config::EngineConfig config_;
    std::optional<DeviceRef> original_input_;
    std::optional<DeviceRef> original_output_;
};

// A setup made in advance; it cannot be opened a second time.
class OneShot final : public DeviceOpener {
public:
    explicit OneShot(Setup setup) : setup_(std::move(setup)) {}
    std::expected<Setup, error::EngineError> open(std::uint64_t hop, DevicePick input,
                                                  DevicePick output) override;
    bool can_reopen() const override { return false; }

private:
    std::optional<Setup> setup_;
};

}  // namespace audio_engine::devices
