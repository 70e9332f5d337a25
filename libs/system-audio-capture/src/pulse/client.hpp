// A PulseAudio connection driven by the capture thread itself: a plain
// pa_mainloop that the thread runs while it waits, so that every libpulse
// callback (the record streams' reads included) runs on that thread.
#pragma once
#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace system_audio_capture::pulse {

struct SinkInfo {
    std::uint32_t index = 0;
    std::string name;
    std::string description;  // the device name users see
    std::string monitor_source;
    std::uint32_t rate = 0;
    std::uint64_t latency_us = 0;
};

struct SinkInputInfo {
    std::uint32_t index = 0;
    std::uint32_t sink = 0;
    std::optional<std::uint32_t> pid;  // application.process.id
};

class Client {
public:
    // Connects without starting a server; the address comes from
    // PULSE_SERVER or the client configuration. Fails with libpulse's text.
    static std::expected<std::unique_ptr<Client>, std::string> connect(std::chrono::milliseconds timeout);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    pa_context* context() const { return context_; }
    bool ready() const;
    std::string error_text() const;

    // Runs the loop (dispatching callbacks) for `duration`, or until `stop`.
    // Returns false when stop was seen.
    bool run_for(std::chrono::nanoseconds duration, const std::atomic<bool>* stop = nullptr);
    // Runs the loop until `op` is done or `limit` passes; releases it.
    bool finish(pa_operation* op, std::chrono::milliseconds limit);

    // Introspection; none or empty when the server does not answer in time.
    std::optional<std::string> default_sink();
    std::optional<std::vector<SinkInfo>> sinks();
    std::optional<std::vector<SinkInputInfo>> sink_inputs();

private:
    Client() = default;
    pa_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

}  // namespace system_audio_capture::pulse
