// Recording streams opened in the test process, as other programs and this
// one open them: a level meter as mixer applets open one (a peak-detect
// stream of 25 values a second), which records without being a reader that
// wants the audio, and an ordinary capture of this very process, which the
// program must not take for a call. A stream "of another process" gives
// the server another process id than the test's.
#pragma once
#include <pulse/pulseaudio.h>

#include <stdexcept>
#include <string>

namespace readers_test {

enum class StreamKind { PeakMeter, OwnCapture };

class TestStream {
public:
    explicit TestStream(const std::string& source, StreamKind kind = StreamKind::PeakMeter) {
        const bool meter = kind == StreamKind::PeakMeter;
        loop_ = pa_threaded_mainloop_new();
        pa_threaded_mainloop_lock(loop_);
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, meter ? "peak meter" : "own capture");
        if (meter) pa_proplist_sets(props, PA_PROP_APPLICATION_PROCESS_ID, "1");
        context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), nullptr, props);
        pa_proplist_free(props);
        pa_context_set_state_callback(context_, &TestStream::signal, loop_);
        pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
        pa_threaded_mainloop_start(loop_);
        while (pa_context_get_state(context_) != PA_CONTEXT_READY) {
            if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) fail("no connection");
            pa_threaded_mainloop_wait(loop_);
        }
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, meter ? 25u : 48000u, 1};
        stream_ = pa_stream_new(context_, meter ? "Peak detect" : "Capture", &spec, nullptr);
        pa_stream_set_state_callback(stream_, &TestStream::signal, loop_);
        pa_stream_set_read_callback(stream_, &TestStream::drain, nullptr);
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.fragsize = meter ? sizeof(float) : 960 * sizeof(float);
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY |
                                                          (meter ? PA_STREAM_PEAK_DETECT : 0));
        if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) fail("connect_record");
        while (pa_stream_get_state(stream_) != PA_STREAM_READY) {
            if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) fail("stream failed");
            pa_threaded_mainloop_wait(loop_);
        }
        pa_threaded_mainloop_unlock(loop_);
    }

    ~TestStream() {
        pa_threaded_mainloop_lock(loop_);
        if (stream_) {
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        pa_threaded_mainloop_unlock(loop_);
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
    }

    TestStream(const TestStream&) = delete;
    TestStream& operator=(const TestStream&) = delete;

private:
    [[noreturn]] void fail(const std::string& what) {
        pa_threaded_mainloop_unlock(loop_);
        throw std::runtime_error("test stream: " + what);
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
            if (bytes == 0) break;
            pa_stream_drop(stream);
        }
    }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
};

}  // namespace readers_test
