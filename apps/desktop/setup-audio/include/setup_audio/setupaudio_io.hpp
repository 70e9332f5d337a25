// How the setup guide's audio service reaches sound devices: sources of 48 kHz
// mono hops, sinks that play them, and the events it sends. The system I/O
// (setupaudio_system_io.hpp) works on the sound server's devices; the
// simulated one here generates a test voice paced by the clock.
#pragma once
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "records/setupaudio_records.hpp"

namespace setupaudio {

// One worker thread owns a source or a sink.
class FrameSource {
public:
    virtual ~FrameSource() = default;
    // Fills `frame` (one hop) and answers true, or answers false at once when
    // no whole hop is ready yet.
    virtual bool next_frame(std::span<float> frame) = 0;
};

class FrameSink {
public:
    virtual ~FrameSink() = default;
    // Queues one hop, waiting as long as the sink paces its output.
    virtual void push_frame(std::span<const float> frame) = 0;
    // Waits until the queued audio has been played.
    virtual void drain() = 0;
    // Why the device stopped playing, once it has; none while it plays.
    virtual std::optional<std::string> failure() const { return std::nullopt; }
};

// Called from any thread.
class SetupIo {
public:
    virtual ~SetupIo() = default;
    // No id: the system default device.
    virtual std::expected<std::unique_ptr<FrameSource>, std::string> open_input(
        const std::optional<std::string>& id, std::size_t hop) = 0;
    virtual std::expected<std::unique_ptr<FrameSink>, std::string> open_output(
        const std::optional<std::string>& id, std::size_t hop) = 0;
    virtual std::expected<std::unique_ptr<FrameSource>, std::string> open_virtual_mic(std::size_t hop) = 0;
    virtual bool simulated() const { return false; }
};

// Where progress goes; called from the service's worker threads.
class SetupEvents {
public:
    virtual ~SetupEvents() = default;
    virtual void level(const LevelEvent& event) = 0;
    virtual void record(const RecordEvent& event) = 0;
    virtual void playback(const PlaybackEvent& event) = 0;
};

// A voice-like 180 Hz tone: 1.2 s at a moving level, then 1.2 s of near
// silence, one hop every 10 ms from its creation on.
class SimSource final : public FrameSource {
public:
    explicit SimSource(std::size_t hop);
    bool next_frame(std::span<float> frame) override;

private:
    std::chrono::steady_clock::time_point due_;
    std::size_t hop_;
    std::uint64_t produced_ = 0;
    float phase_ = 0.0f;
};

// Plays nothing: each hop takes 10 ms.
class SimSink final : public FrameSink {
public:
    void push_frame(std::span<const float> frame) override;
    void drain() override {}
};

// Accepts any device id and never fails.
class SimulatedIo final : public SetupIo {
public:
    std::expected<std::unique_ptr<FrameSource>, std::string> open_input(const std::optional<std::string>& id,
                                                                        std::size_t hop) override;
    std::expected<std::unique_ptr<FrameSink>, std::string> open_output(const std::optional<std::string>& id,
                                                                       std::size_t hop) override;
    std::expected<std::unique_ptr<FrameSource>, std::string> open_virtual_mic(std::size_t hop) override;
    bool simulated() const override { return true; }
};

}  // namespace setupaudio
