// What plays into an output device of the PipeWire host, recorded from its
// monitor in mono at 48 kHz, each block with the CLOCK_MONOTONIC time it was
// captured: the system-audio reference on PipeWire. The receiver runs in
// PipeWire's real-time data loop (no lock, no allocation); the rest is for
// control threads.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "audio_io/device.hpp"
#include "audio_io/error.hpp"

namespace audio_io::monitor {

class BlockReceiver {
public:
    virtual void on_block(std::uint64_t captured_ns, std::span<const float> mono) noexcept = 0;
    // The device or the connection went away; no block follows.
    virtual void on_ended(std::string_view why) noexcept = 0;

protected:
    ~BlockReceiver() = default;
};

class MonitorCapture {
public:
    // `output` is an output device listed on the PipeWire host; `receiver`
    // must outlive the capture. Nothing runs before start().
    static std::expected<MonitorCapture, AudioIoError> open(const device::AudioDevice& output,
                                                            BlockReceiver& receiver,
                                                            std::uint32_t buffer_frames);
    MonitorCapture(MonitorCapture&&) noexcept;
    MonitorCapture& operator=(MonitorCapture&&) noexcept;
    ~MonitorCapture();

    std::expected<void, AudioIoError> start();
    // From the device to this stream, as the stream's time reports it now.
    std::uint64_t latency_ns() const;
    // The frames per callback asked of the graph.
    std::uint32_t buffer_frames() const;

private:
    struct State;
    explicit MonitorCapture(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace audio_io::monitor
