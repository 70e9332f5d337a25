// A PulseAudio record or playback stream on one sink or source, delivering
// its data and its errors to callbacks on the connection's mainloop thread.
// Created corked (not started); dropping it stops the callbacks.
//
// Buffering: `buffer_frames` frames per callback are asked for (playback
// request size, with four times that as the target length; the record
// fragment size), with the server adjusting
// the device latency to about one callback's worth.
//
// Record data that arrives in several pieces (a server may split a fragment
// where its memory blocks end) is handed to on_data as one block once a
// whole fragment is there, so that a callback is what the server delivered
// per fragment.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "../backend_stream.hpp"
#include "audio_io/pulse/device_handle.hpp"
#include "audio_io/pulse/stream_error.hpp"
#include "connection.hpp"

namespace audio_io::pulse {

// Runs on the mainloop thread; must not lock, allocate or block.
class StreamCallbacks {
public:
    // Record: the captured bytes (whole frames). Playback: the bytes to fill.
    virtual void on_data(std::span<std::byte> bytes) noexcept = 0;
    virtual void on_error(const StreamError& error) noexcept = 0;

protected:
    ~StreamCallbacks() = default;
};

struct StreamSpec {
    bool playback = false;
    pa_sample_format_t format = PA_SAMPLE_FLOAT32NE;
    std::uint32_t rate = 48000;
    std::uint8_t channels = 1;
    std::uint32_t buffer_frames = 480;
};

class Stream final : public detail::BackendStream, private LossListener {
public:
    // Connects a stream on `device` and waits (at most `timeout`) until the
    // server has accepted it. `callbacks` must outlive the stream.
    static std::expected<std::unique_ptr<Stream>, std::string> open(const DeviceHandle& device,
                                                                    const StreamSpec& spec,
                                                                    StreamCallbacks* callbacks,
                                                                    std::chrono::milliseconds timeout);
    ~Stream() override;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Starts (uncorks) the stream. The server asks a playback stream for
    // data while it is still corked; that first request is served only here,
    // on the calling thread under the mainloop lock, so that no callback runs
    // before the start.
    std::expected<void, std::string> start() override;

    // The frames per callback actually granted by the server.
    std::uint32_t granted_buffer_frames() const override { return granted_frames_; }

private:
    Stream(std::shared_ptr<Connection> connection, const StreamSpec& spec, StreamCallbacks* callbacks);

    void on_device_removed(bool is_sink, std::uint32_t index) noexcept override;
    void on_connection_lost() noexcept override;
    void report_lost(std::string_view why) noexcept;

    static void on_state(pa_stream* s, void* self) noexcept;
    static void on_read(pa_stream* s, std::size_t nbytes, void* self) noexcept;
    static void on_write(pa_stream* s, std::size_t nbytes, void* self) noexcept;
    static void on_xrun(pa_stream* s, void* self) noexcept;
    // Runs once per mainloop wake-up after record data arrived.
    static void on_read_done(pa_mainloop_api* api, pa_defer_event* e, void* self) noexcept;
    void stage(const std::byte* data, std::size_t n) noexcept;
    void flush_staged() noexcept;
    // Playback, before the first callback: writes up to `bytes` of silence;
    // answers what could not be written.
    std::size_t write_silence(std::size_t bytes) noexcept;

    std::shared_ptr<Connection> connection_;
    StreamSpec spec_;
    StreamCallbacks* callbacks_;
    pa_stream* stream_ = nullptr;
    std::uint32_t device_index_ = PA_INVALID_INDEX;
    std::size_t frame_bytes_ = 0;
    std::uint32_t granted_frames_ = 0;
    std::size_t asked_target_bytes_ = 0;  // playback: the target length asked for
    // Record: the pieces of one wake-up, gathered (sized at open).
    std::vector<std::byte> staged_;
    std::size_t staged_bytes_ = 0;
    pa_defer_event* read_done_ = nullptr;
    bool lost_ = false;     // mainloop thread
    bool started_ = false;  // with the lock held
    bool closing_ = false;  // with the lock held
};

}  // namespace audio_io::pulse
