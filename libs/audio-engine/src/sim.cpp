/*
 * Stands in for audio hardware: it builds the same kind of input and output paths from a
 * configuration and lets a caller play the part of the device. SimOpener::open keeps the device
 * ends of the rings in the shared state and returns the converters as the setup. From then on
 * SimCapture::push feeds the input path and SimPlayback::fill drains the output path. SimSpeaker
 * and SimSpkRet do the same for the ends that a simulated route installs.
 */
#include "audio_engine/sim.hpp"

#include <algorithm>

#include "audio_io/path.hpp"

namespace audio_engine::sim {

std::expected<Built, error::EngineError> build(const config::SimConfig& config, std::uint64_t hop) {
    using error::EngineError;
    const auto& engine = config.engine;
    auto in = audio_io::build_input_path(
        config.input_rate, config.input_channels,
        audio_io::InputConfig{audio_io::BufferRequest::default_size(), hop, engine.input_ring_ms});
    if (!in) return std::unexpected(EngineError::startup(in.error().message()));
    // Without a configured target, the fill is one output buffer in milliseconds plus 3, and at
    // least 5. For 256 frames at 48000 that is 5.33 + 3 = 8.33 ms; 64 frames give 4.33, which is
    // raised to 5.
    const float target = engine.output_target_fill_ms.value_or(
        std::max(static_cast<float>(config.output_buffer_frames) * 1000.0f /
                         static_cast<float>(std::max<std::uint32_t>(config.output_rate, 1)) +
                     3.0f,
                 5.0f));
    auto out = audio_io::build_output_path(
        config.output_rate, config.output_channels,
        audio_io::OutputConfig{audio_io::BufferRequest::default_size(), hop, engine.output_drift,
                               engine.output_ring_ms, target});
    if (!out) return std::unexpected(EngineError::startup(out.error().message()));
    devices::Setup setup{std::move(in->converter),
                         std::move(out->converter),
                         devices::DeviceSide{"simulated input", config.input_buffer_frames, config.input_rate,
                                             config.input_channels},
                         devices::DeviceSide{"simulated output", config.output_buffer_frames,
                                             config.output_rate, config.output_channels},
                         std::nullopt,
                         config.input_buffer_frames,
                         config.output_buffer_frames,
                         target,
                         false};
    // Each path is split here: the converters went into the setup, while the sink and source go to
    // whoever plays the device.
    return Built{std::move(setup), std::move(in->sink), std::move(out->source)};
}

SimDevices::SimDevices() : inner_(std::make_shared<Inner>()) {
    // The reference capture exists from construction, so reference() can be used before open;
    // capture and playback are filled in by open.
    inner_->state.reference = std::make_shared<system_audio_capture::backend::SimulatedCapture>();
}

std::shared_ptr<system_audio_capture::backend::SimulatedCapture> SimDevices::reference() const {
    return with_state([](State& s) { return s.reference; });
}

std::string SimDevices::default_output_name() const {
    return with_state([](State& s) { return s.default_output_name; });
}

bool SimCapture::push(std::span<const float> interleaved) const {
    return devices_.with_state([&](State& s) {
        // Before open has installed a sink the samples are dropped, and false tells the caller so.
        if (!s.capture) return false;
        s.capture->push_interleaved<float>(interleaved);
        return true;
    });
}

bool SimPlayback::fill(std::span<float> interleaved) const {
    return devices_.with_state([&](State& s) {
        if (!s.playback) {
            // Silence is written even when there is no playback, so the caller's buffer is not
            // left with old samples.
            std::fill(interleaved.begin(), interleaved.end(), 0.0f);
            return false;
        }
        s.playback->fill_interleaved<float>(interleaved);
        return true;
    });
}

bool SimSpeaker::fill(std::span<float> interleaved) const {
    return devices_.with_state([&](State& s) {
        // The speaker end is present between a route's open and its close callback; outside that
        // time the result is silence and false.
        if (!s.speaker) {
            std::fill(interleaved.begin(), interleaved.end(), 0.0f);
            return false;
        }
        s.speaker->fill_interleaved<float>(interleaved);
        return true;
    });
}

bool SimSpkRet::push(std::span<const float> interleaved) const {
    return devices_.with_state([&](State& s) {
        if (!s.meeting_audio) return false;
        s.meeting_audio->push_interleaved<float>(interleaved);
        return true;
    });
}

// The device picks are ignored, since the configuration alone describes the simulated pair.
// Opening again replaces the earlier ends, so later pushes and fills reach the new paths.
std::expected<devices::Setup, error::EngineError> SimOpener::open(std::uint64_t hop, devices::DevicePick,
                                                                  devices::DevicePick) {
    return devices_.with_state([&](State& s) -> std::expected<devices::Setup, error::EngineError> {
        auto built = build(config_, hop);
        // Returning before the emplace calls leaves the previously installed ends in place when a
        // build fails.
        if (!built) return std::unexpected(std::move(built.error()));
        s.capture.emplace(std::move(built->capture));
        s.playback.emplace(std::move(built->playback));
        return std::move(built->setup);
    });
}

}  // namespace audio_engine::sim
