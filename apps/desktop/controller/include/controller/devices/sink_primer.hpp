// Keeps the virtual microphone's sink ready for a call while processing
// waits for one: a silent playback stream with a short buffer on our null
// sink. An idle null sink renders ahead in blocks of about 2 s, so a call
// that opened the virtual microphone heard the first processed sound only
// when that block ran out, up to 2 s later; with this stream the sink works
// in blocks of its buffer and the voice arrives as soon as processing plays.
//
// The stream carries no audio and costs one write of zeros per half buffer.
// set_active may be called from any thread; the stream lives on its own
// libpulse main loop ("vlmx-primer"). A sink that is missing or a server
// that is down leaves it closed until the next set_active(true).
#pragma once
#include <chrono>
#include <memory>
#include <string>

namespace primer {

inline constexpr std::chrono::milliseconds kPrimerBuffer{200};

class SinkPrimer {
public:
    explicit SinkPrimer(std::string sink = "vellumix", std::chrono::milliseconds buffer = kPrimerBuffer);
    ~SinkPrimer();
    SinkPrimer(const SinkPrimer&) = delete;
    SinkPrimer& operator=(const SinkPrimer&) = delete;

    // Opens the stream (connecting first where needed) or closes it.
    void set_active(bool active);
    // Whether the silent stream is playing into the sink now.
    bool playing() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace primer
