/*
 * Opens a simulated meeting route on the shared simulated devices. SimRoute::open builds an input
 * path for the meeting audio and an output path for the speaker, leaves their device ends in the
 * shared state and returns the converters with a callback that removes those ends again.
 * NoRoute::open is the variant that refuses with an explanatory error.
 */
#include "audio_engine/sim_route.hpp"

#include <algorithm>

#include "audio_io/path.hpp"

namespace audio_engine::sim {

std::expected<room::route::OpenedRoute, std::string> SimRoute::open(std::size_t hop) {
    return devices_.with_state([&](State& s) -> std::expected<room::route::OpenedRoute, std::string> {
        auto in = audio_io::build_input_path(
            s.meeting_audio_format.rate, s.meeting_audio_format.channels,
            audio_io::InputConfig{audio_io::BufferRequest::default_size(), hop, config_.input_ring_ms});
        if (!in) return std::unexpected(in.error().message());
        const float rate = static_cast<float>(std::max<std::uint32_t>(s.speaker_format.rate, 1));
        // Same rule as in build, with a fixed 256 frames: 48000 gives 5.33 + 3 = 8.33 ms, and
        // 192000 gives 4.33, raised to 5. The rate was already held at 1 or more, so the division
        // is defined.
        const float target = config_.output_target_fill_ms.value_or(std::max(256000.0f / rate + 3.0f, 5.0f));
        auto out = audio_io::build_output_path(
            s.speaker_format.rate, s.speaker_format.channels,
            audio_io::OutputConfig{audio_io::BufferRequest::default_size(), hop, config_.output_drift,
                                   config_.output_ring_ms, target});
        if (!out) return std::unexpected(out.error().message());
        // Installed once both paths exist, so a failed open leaves any earlier route ends
        // untouched.
        s.meeting_audio = std::move(in->sink);
        s.speaker = std::move(out->source);
        // The callback captures this copy instead of the route object, so it does not depend on
        // the SimRoute still being there. After it runs, pushes return false and speaker fills
        // give silence.
        SimDevices devices = devices_;
        return room::route::OpenedRoute{std::nullopt,
                                        std::move(in->converter),
                                        std::nullopt,
                                        std::move(out->converter),
                                        "simulated meeting audio",
                                        "simulated speaker",
                                        [devices] {
                                            devices.with_state([](State& state) {
                                                state.meeting_audio.reset();
                                                state.speaker.reset();
                                            });
                                        }};
    });
}

std::expected<room::route::OpenedRoute, std::string> NoRoute::open(std::size_t) {
    return std::unexpected(
        std::string("The simulated engine has no meeting-audio device (use start_simulated_with)."));
}

}  // namespace audio_engine::sim
