// One running capture of system output: a record stream on a sink's monitor
// source, or one stream per playback stream of a process (each the monitor
// of one sink input), mixed to mono. Every block goes into the reference
// ring stamped with CLOCK_MONOTONIC minus the stream's reported latency.
// Runs entirely on the capture thread, inside the client's main loop.
#pragma once
#include <pulse/pulseaudio.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pulse/client.hpp"
#include "system_audio_capture/ring.hpp"

namespace system_audio_capture::pulse {

struct StreamSource {
    std::string monitor_source;
    std::optional<std::uint32_t> sink_input;  // only this playback stream of the sink
};

class RecordSession;

struct StartFailure {
    std::string message;
    ring::ReferenceSink sink;  // handed back for the next attempt
};

class RecordSession {
public:
    // Starts every stream and waits until all of them record.
    static std::variant<std::unique_ptr<RecordSession>, StartFailure> start(
        Client& client, const std::vector<StreamSource>& sources, std::uint32_t rate,
        std::optional<std::uint32_t> buffer_frames, ring::ReferenceSink sink, ring::Shared& shared);

    ~RecordSession();
    RecordSession(const RecordSession&) = delete;
    RecordSession& operator=(const RecordSession&) = delete;

    // Tears the streams down and returns the sink.
    ring::ReferenceSink into_sink() &&;

    // Set when a stream stopped recording by itself (its sink went away).
    const std::optional<std::string>& ended() const { return ended_; }
    // The first stream's latency as the server reports it, in ns.
    std::uint64_t latency_ns() const;
    std::uint32_t fragment_frames() const;

private:
    struct Stream {
        RecordSession* owner = nullptr;
        pa_stream* stream = nullptr;
        std::vector<float> fifo;  // waiting to be mixed (several streams only)
        std::size_t count = 0;
        std::uint64_t head_ns = 0;  // capture time of fifo[0]
    };

    RecordSession(ring::ReferenceSink sink, std::uint32_t rate);
    static void on_read(pa_stream* s, std::size_t bytes, void* user);
    static void on_state(pa_stream* s, void* user);
    void read(Stream& stream);
    void mix();
    void teardown();

    std::optional<ring::ReferenceSink> sink_;
    std::uint32_t rate_;
    std::vector<std::unique_ptr<Stream>> streams_;
    std::vector<float> mixed_;
    std::optional<std::string> ended_;
};

}  // namespace system_audio_capture::pulse
