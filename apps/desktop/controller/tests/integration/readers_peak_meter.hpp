// A level meter as mixer applets open one: a peak-detect recording stream of
// 25 values a second on a source. It records from the source without being a
// reader that wants the audio itself.
#pragma once
#include <pulse/pulseaudio.h>

#include <stdexcept>
#include <string>

namespace readers_test {

// Opens a real recording stream on a named source when constructed, holds it open for the object's
// lifetime and throws away what arrives. PulseAudio's threaded loop runs the callbacks on a thread
// of its own: signal wakes the constructor whenever the context or stream changes state, and drain
// empties the stream. Once the constructor returns, the stream is connected, so a test can rely on
// the server knowing it. Teardown runs in the reverse order: stream, context, loop.
class PeakMeter {
public:
    explicit PeakMeter(const std::string& source) {
        loop_ = pa_threaded_mainloop_new();
        pa_threaded_mainloop_lock(loop_);
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "peak meter");
        pa_context_set_state_callback(context_, &PeakMeter::signal, loop_);
        pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
        pa_threaded_mainloop_start(loop_);
        // Waiting gives up the loop's lock while asleep, so the loop's thread can run the state
        // callback; the state is read again after each wake because a signal says only that
        // something changed.
        while (pa_context_get_state(context_) != PA_CONTEXT_READY) {
            if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) fail("no connection");
            pa_threaded_mainloop_wait(loop_);
        }
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 25, 1};
        stream_ = pa_stream_new(context_, "Peak detect", &spec, nullptr);
        pa_stream_set_state_callback(stream_, &PeakMeter::signal, loop_);
        pa_stream_set_read_callback(stream_, &PeakMeter::drain, nullptr);
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        // Asks for fragments of one sample, 4 bytes, which at 25 mono values a second is one every
        // 40 ms.
        attr.fragsize = sizeof(float);
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_PEAK_DETECT |
                                                          PA_STREAM_ADJUST_LATENCY);
        if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) fail("connect_record");
        while (pa_stream_get_state(stream_) != PA_STREAM_READY) {
            if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) fail("stream failed");
            pa_threaded_mainloop_wait(loop_);
        }
        pa_threaded_mainloop_unlock(loop_);
    }

    ~PeakMeter() {
        pa_threaded_mainloop_lock(loop_);
        if (stream_) {
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        pa_threaded_mainloop_unlock(loop_);
        // The lock must be released by now: stopping waits for the loop's thread, which needs that
        // lock to finish.
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
    }

    PeakMeter(const PeakMeter&) = delete;
    PeakMeter& operator=(const PeakMeter&) = delete;

private:
    [[noreturn]] void fail(const std::string& what) {
        pa_threaded_mainloop_unlock(loop_);
        throw std::runtime_error("peak meter: " + what);
    }
    static void signal(pa_context*, void* loop) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
    }
    static void signal(pa_stream*, void* loop) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
    }
    static void drain(pa_stream* stream, std::size_t, void*) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        while (pa_stream_readable_size(stream) > 0 && pa_stream_peek(stream, &data, &bytes) == 0) {
            // Zero bytes means an empty buffer, which must not be dropped; a hole has null data
            // but a length, and is dropped like data.
            if (bytes == 0) break;
            pa_stream_drop(stream);
        }
    }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
};

}  // namespace readers_test
