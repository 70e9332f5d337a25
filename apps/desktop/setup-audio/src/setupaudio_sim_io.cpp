/*
 * Simulates the audio devices: both microphones are a pulsing tone, and the output drops its
 * samples. The source keeps time by refusing frames before they are due, the sink by sleeping one
 * hop per push. Requested device ids are ignored.
 */
#include <cmath>
#include <numbers>
#include <thread>

#include "audio_core/pipeline.hpp"
#include "setup_audio/setupaudio_io.hpp"

namespace setupaudio {

namespace {

constexpr auto kHopTime = std::chrono::milliseconds(10);

}  // namespace

SimSource::SimSource(std::size_t hop) : due_(std::chrono::steady_clock::now()), hop_(hop) {}

bool SimSource::next_frame(std::span<float> frame) {
    if (std::chrono::steady_clock::now() < due_) return false;
    // Counting from the old due time, not from now, lets a late caller catch up with several
    // frames in a row.
    due_ += kHopTime;
    const std::uint64_t k = produced_++;
    const float t = static_cast<float>(k) * 0.01f;
    // A 2.4 s cycle: half at 0.066 to 0.12, half near silence.
    const float envelope =
        std::fmod(t, 2.4f) < 1.2f ? (std::fabs(std::sin(9.0f * t)) * 0.45f + 0.55f) * 0.12f : 0.0006f;
    constexpr float two_pi = 2.0f * std::numbers::pi_v<float>;
    constexpr float step = two_pi * 180.0f / static_cast<float>(audio_core::pipeline::Pipeline::kSampleRate);
    for (std::size_t i = 0; i < frame.size() && i < hop_; ++i) {
        phase_ += step;
        // Dropping one full turn leaves both sines continuous, since the tripled phase drops three
        // whole turns.
        if (phase_ > two_pi) phase_ -= two_pi;
        frame[i] = envelope * (std::sin(phase_) + 0.4f * std::sin(3.0f * phase_));
    }
    return true;
}

void SimSink::push_frame(std::span<const float>) { std::this_thread::sleep_for(kHopTime); }

std::expected<std::unique_ptr<FrameSource>, std::string> SimulatedIo::open_input(
    const std::optional<std::string>&, std::size_t hop) {
    return std::make_unique<SimSource>(hop);
}

std::expected<std::unique_ptr<FrameSink>, std::string> SimulatedIo::open_output(
    const std::optional<std::string>&, std::size_t) {
    return std::make_unique<SimSink>();
}

std::expected<std::unique_ptr<FrameSource>, std::string> SimulatedIo::open_virtual_mic(std::size_t hop) {
    return std::make_unique<SimSource>(hop);
}

}  // namespace setupaudio
