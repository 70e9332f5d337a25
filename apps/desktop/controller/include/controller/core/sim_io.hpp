// Simulated hardware: threads that play the part of the microphone, the
// output, the system-audio reference and the room's devices, each moving one
// block of 480 samples every 10 ms against its start instant (so no drift
// builds up), with deterministic test signals.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "audio_core/pipeline.hpp"
#include "audio_engine/sim.hpp"
#include "audio_io/capture.hpp"
#include "audio_io/playback.hpp"
#include "system_audio_capture/backend.hpp"

namespace sim {

inline constexpr std::size_t BLOCK = 480;  // samples per block
inline constexpr std::chrono::nanoseconds PERIOD{10'000'000};
inline constexpr std::uint32_t RATE = audio_core::pipeline::Pipeline::kSampleRate;
inline constexpr std::size_t VOICE_SAMPLES = 24000;  // one syllable cycle, 50 blocks

namespace sin_cycles {
// sin(2π·i/4096) for i = 0 … 4096; the last entry repeats the first.
extern const std::array<float, 4097>& TABLE;
// Interpolated table sine of a phase in cycles, x in [0, 1).
double lookup(double x);
}  // namespace sin_cycles

// The microphone's buzzy voice: 24,000 samples, replayed.
std::vector<float> voice_buffer();
// The syllable envelope at syllable position g (seconds into the 0.5 s cycle).
double voice_envelope(double g);

// Device callbacks answer whether a device is attached; the threads ignore it.
using PushBlock = std::move_only_function<bool(std::span<const float>)>;
using FillBlock = std::move_only_function<bool(std::span<float>)>;

class SimIo {
public:
    // Microphone into the capture sink, output drained from the playback
    // source, reference into the simulated capture; no room thread.
    static std::expected<SimIo, std::string> spawn(
        audio_io::capture::CaptureSink capture, audio_io::playback::PlaybackSource playback,
        std::shared_ptr<system_audio_capture::backend::SimulatedCapture> reference);

    // The engine's simulated devices, with the room thread (a 330 Hz meeting
    // return, then the room speaker drained).
    static std::expected<SimIo, std::string> spawn_devices(
        audio_engine::sim::SimDevices devices,
        std::shared_ptr<system_audio_capture::backend::SimulatedCapture> reference);

    // The common builder: "vlmx-sim-mic", "vlmx-sim-out", "vlmx-sim-ref" and,
    // only with exactly two room callbacks, "vlmx-sim-room". A thread that
    // cannot start fails with "spawn simulated …" (the ones started are stopped).
    static std::expected<SimIo, std::string> spawn_with(
        PushBlock push, FillBlock fill,
        std::shared_ptr<system_audio_capture::backend::SimulatedCapture> reference,
        std::vector<FillBlock> room);

    SimIo(SimIo&&) noexcept = default;
    SimIo& operator=(SimIo&&) noexcept;
    // Raises the stop flag and lets the threads end on their own.
    ~SimIo();

    // Raises the stop flag and waits for every thread, in start order.
    void stop();

    std::size_t thread_count() const { return threads_.size(); }

private:
    SimIo() = default;

    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::thread> threads_;
};

}  // namespace sim
