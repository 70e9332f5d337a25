// A PipeWire capture or playback stream linked to one node, in 32-bit float
// at 48 kHz (the daemon converts to the node's own format). Its process
// callback runs in the real-time data loop; state changes and the node's
// loss arrive on the connection's loop thread. Created inactive (not
// started); dropping it stops the callbacks.
//
// Buffering: the stream asks for a graph quantum of `buffer_frames` rounded
// down to a power of two (node.latency); the daemon may run the graph at a
// shorter quantum when another node asks for less.
#pragma once
#include <pipewire/pipewire.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "../backend_stream.hpp"
#include "../pulse/stream.hpp"
#include "audio_io/pipewire/device_handle.hpp"
#include "core.hpp"

namespace audio_io::pipewire {

struct StreamSpec {
    bool playback = false;
    std::uint32_t rate = 48000;
    std::uint16_t channels = 1;
    std::uint32_t buffer_frames = 480;
};

class Stream final : public detail::BackendStream, private LossListener {
public:
    // Connects a stream to `device`'s node and waits (at most `timeout`)
    // until the daemon has linked it. `callbacks` must outlive the stream.
    static std::expected<std::unique_ptr<Stream>, std::string> open(const DeviceHandle& device,
                                                                    const StreamSpec& spec,
                                                                    pulse::StreamCallbacks* callbacks,
                                                                    std::chrono::milliseconds timeout);
    ~Stream() override;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    std::expected<void, std::string> start() override;
    std::uint32_t granted_buffer_frames() const override { return spec_.buffer_frames; }
    std::optional<std::uint32_t> server_latency_frames() const override;
    // Inside the process callback (real-time safe): the CLOCK_MONOTONIC time
    // the first of the `frames` frames it hands over was recorded: they were
    // all recorded before they arrived, the stream's delay before that.
    std::uint64_t capture_time_ns(std::size_t frames) const noexcept;

private:
    Stream(std::shared_ptr<Core> core, const StreamSpec& spec, pulse::StreamCallbacks* callbacks);

    void on_node_removed(std::uint32_t id) noexcept override;
    void on_connection_lost() noexcept override;
    void report_lost(std::string_view why) noexcept;

    static void on_state(void* self, pw_stream_state old, pw_stream_state state, const char* error) noexcept;
    static void on_process(void* self) noexcept;

    std::shared_ptr<Core> core_;
    StreamSpec spec_;
    pulse::StreamCallbacks* callbacks_;
    pw_stream* stream_ = nullptr;
    spa_hook listener_{};
    std::uint32_t node_id_ = 0;
    std::size_t frame_bytes_ = 0;
    pw_stream_state state_ = PW_STREAM_STATE_UNCONNECTED;  // loop thread, or with the lock held
    std::string error_;                                    // with the lock held
    bool linked_ = false;                                  // reached PAUSED or STREAMING once
    bool lost_ = false;                                    // loop thread
    bool closing_ = false;                                 // with the lock held
};

}  // namespace audio_io::pipewire
