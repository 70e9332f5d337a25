// Simulated devices: the whole engine runs without audio hardware. The
// processing thread sees the same converters as with real devices; the
// device side of each simulated device is a plain object that another thread
// drives by pushing or pulling sample blocks.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio_engine/config.hpp"
#include "audio_engine/devices.hpp"
#include "audio_engine/error.hpp"
#include "audio_io/capture.hpp"
#include "audio_io/playback.hpp"
#include "system_audio_capture/backend.hpp"

namespace audio_engine::sim {

struct Built {
    devices::Setup setup;
    audio_io::capture::CaptureSink capture;       // the simulated microphone's device side
    audio_io::playback::PlaybackSource playback;  // the simulated output's device side
};

// Capture and playback paths for the simulated formats, named "simulated
// input" and "simulated output", without device streams.
std::expected<Built, error::EngineError> build(const config::SimConfig& config, std::uint64_t hop);

struct Format {
    std::uint32_t rate = 48000;
    std::uint16_t channels = 1;
};

struct State {
    std::string default_output_name = "simulated default output";
    std::shared_ptr<system_audio_capture::backend::SimulatedCapture> reference;
    std::optional<audio_io::capture::CaptureSink> capture;
    std::optional<audio_io::playback::PlaybackSource> playback;
    std::optional<audio_io::capture::CaptureSink> meeting_audio;
    std::optional<audio_io::playback::PlaybackSource> speaker;
    Format meeting_audio_format;
    Format speaker_format;
};

// A shared handle to one set of simulated devices; copies share it.
class SimDevices {
public:
    SimDevices();

    std::shared_ptr<system_audio_capture::backend::SimulatedCapture> reference() const;
    std::string default_output_name() const;

    // Runs `f` with the state under its lock.
    template <typename F>
    decltype(auto) with_state(F&& f) const {
        std::lock_guard lock(inner_->mutex);
        return f(inner_->state);
    }

private:
    struct Inner {
        std::mutex mutex;
        State state;
    };
    std::shared_ptr<Inner> inner_;
};

// The thread that plays the microphone pushes interleaved blocks here.
class SimCapture {
public:
    explicit SimCapture(SimDevices devices) : devices_(std::move(devices)) {}
    // False (and nothing queued) while no microphone is attached.
    bool push(std::span<const float> interleaved) const;

private:
    SimDevices devices_;
};

// The thread that plays the output pulls interleaved blocks here.
class SimPlayback {
public:
    explicit SimPlayback(SimDevices devices) : devices_(std::move(devices)) {}
    // Zeros and false while no output is attached.
    bool fill(std::span<float> interleaved) const;

private:
    SimDevices devices_;
};

// The room's simulated speaker and meeting-audio input.
class SimSpeaker {
public:
    explicit SimSpeaker(SimDevices devices) : devices_(std::move(devices)) {}
    bool fill(std::span<float> interleaved) const;

private:
    SimDevices devices_;
};

class SimSpkRet {
public:
    explicit SimSpkRet(SimDevices devices) : devices_(std::move(devices)) {}
    bool push(std::span<const float> interleaved) const;

private:
    SimDevices devices_;
};

// Reopenable simulated devices: every open builds new paths and attaches
// their device sides to the shared devices, releasing the previous rings.
class SimOpener final : public devices::DeviceOpener {
public:
    SimOpener(config::SimConfig config, SimDevices devices)
        : config_(std::move(config)), devices_(std::move(devices)) {}
    std::expected<devices::Setup, error::EngineError> open(std::uint64_t hop, devices::DevicePick input,
                                                           devices::DevicePick output) override;
    std::vector<std::string> take_notes() override { return std::exchange(notes_, {}); }

private:
    std::vector<std::string> notes_;
    config::SimConfig config_;
    SimDevices devices_;
};

// The echo-reference source of a simulated engine.
class SimReference final : public system_audio_capture::backend::ReferenceBackend {
public:
    explicit SimReference(std::shared_ptr<system_audio_capture::backend::SimulatedCapture> source)
        : source_(std::move(source)) {}
    system_audio_capture::backend::Started start(
        system_audio_capture::status::CaptureConfig config) override {
        return source_->start(std::move(config));
    }

private:
    std::shared_ptr<system_audio_capture::backend::SimulatedCapture> source_;
};

}  // namespace audio_engine::sim
