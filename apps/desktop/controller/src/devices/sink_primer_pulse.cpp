/*
 * Plays silence to a named sink while active. set_active records the wish under the main loop
 * lock, and apply brings the connection and the stream in line with it; the rest happens in
 * callbacks on the loop's thread, which open the stream once the context is ready and fill it with
 * zeros. After the server or the sink is lost, the stream stays closed until set_active(true) is
 * called again.
 */
#include "controller/devices/sink_primer.hpp"

#include <pulse/pulseaudio.h>

#include <cstring>

#include "audio_core/pipeline/sample_rate.hpp"
#include "audio_io/pulse_client.hpp"

namespace primer {

namespace pulse_client = audio_io::pulse_client;

// Used on the main loop thread, or with the main loop lock held.
struct SinkPrimer::State {
    std::string sink;
    std::chrono::milliseconds buffer{};
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    bool active = false;
    bool playing = false;

    // Does nothing unless the context is ready and no stream exists, so apply and on_state can
    // both call it, whichever comes first.
    void open_stream() {
        if (stream || !context || pa_context_get_state(context) != PA_CONTEXT_READY) return;
        const pa_sample_spec spec{PA_SAMPLE_S16LE, audio_core::pipeline::kSampleRate, 1};
        stream = pa_stream_new(context, "Vellumix standby", &spec, nullptr);
        if (!stream) return;
        pa_stream_set_state_callback(stream, &State::on_stream_state, this);
        pa_stream_set_write_callback(stream, &State::on_write, this);
        // The bytes of mono 16-bit audio that last as long as buffer: at 48000 Hz, 20 ms would be
        // 960 samples or 1920 bytes.
        const auto bytes = static_cast<std::uint32_t>(
            pa_usec_to_bytes(static_cast<pa_usec_t>(std::chrono::microseconds(buffer).count()), &spec));
        pa_buffer_attr attr{};
        // The value -1 leaves a field to the server. Only the target length is chosen here, and
        // ADJUST_LATENCY asks for the sink's latency to be fitted to it.
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = bytes;
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(-1);
        // Never moved to another sink when ours goes: it would play there.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_playback(stream, sink.c_str(), &attr, flags, nullptr, nullptr) < 0)
            close_stream();
    }

    void close_stream() {
        playing = false;
        if (!stream) return;
        // The callbacks come off before the disconnect, whose state change could otherwise enter
        // on_stream_state and close the stream a second time.
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_write_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        stream = nullptr;
    }

    void apply() {
        if (!active) {
            close_stream();
            return;
        }
        // A context that is missing, failed or terminated is replaced, after the stream that
        // belongs to it is released. The new one is not ready yet, so the stream is opened later,
        // from on_state. A context still connecting passes this test and is finished there too.
        if (!context || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) {
            close_stream();
            pulse_client::drop(context);
            if (!pulse_client::connect(pa_threaded_mainloop_get_api(loop), context, "Vellumix standby",
                                       std::nullopt, &State::on_state, nullptr, this))
                pulse_client::drop(context);
            return;
        }
        open_stream();
    }

    static void on_state(pa_context* c, void* self) noexcept {
        auto* st = static_cast<State*>(self);
        const auto state = pa_context_get_state(c);
        // active is checked because it may have been turned off while the context was connecting.
        if (state == PA_CONTEXT_READY && st->active) st->open_stream();
        // The failed context itself is left in place; the next apply with active set sees its
        // state and replaces it.
        if (!PA_CONTEXT_IS_GOOD(state)) st->close_stream();
    }

    static void on_stream_state(pa_stream* s, void* self) noexcept {
        auto* st = static_cast<State*>(self);
        const auto state = pa_stream_get_state(s);
        if (state == PA_STREAM_READY) st->playing = true;
        // The sink went away or refused the stream: closed until asked again.
        if (!PA_STREAM_IS_GOOD(state)) st->close_stream();
    }

    static void on_write(pa_stream* s, std::size_t bytes, void*) noexcept {
        while (bytes > 0) {
            void* data = nullptr;
            // The grant may be smaller than the request: with 4096 bytes wanted and 3000 granted,
            // the loop goes round again for 1096. The comparison below keeps a larger grant from
            // wrapping the unsigned count.
            std::size_t got = bytes;
            if (pa_stream_begin_write(s, &data, &got) < 0 || !data || got == 0) return;
            std::memset(data, 0, got);
            if (pa_stream_write(s, data, got, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
            bytes = got < bytes ? bytes - got : 0;
        }
    }
};

SinkPrimer::SinkPrimer(std::string sink, std::chrono::milliseconds buffer)
    : state_(std::make_unique<State>()) {
    state_->sink = std::move(sink);
    state_->buffer = buffer;
    state_->loop = pa_threaded_mainloop_new();
    // When the loop cannot be made or started, loop is null and the other methods do nothing, with
    // playing reporting false.
    if (!state_->loop) return;
    pa_threaded_mainloop_set_name(state_->loop, "vlmx-primer");
    if (pa_threaded_mainloop_start(state_->loop) < 0) {
        pa_threaded_mainloop_free(state_->loop);
        state_->loop = nullptr;
    }
}

SinkPrimer::~SinkPrimer() {
    if (!state_->loop) return;
    pa_threaded_mainloop_lock(state_->loop);
    state_->active = false;
    state_->close_stream();
    pulse_client::drop(state_->context);
    // Unlocked before the stop, which waits for the loop's thread to end; that thread may need the
    // lock to get there.
    pa_threaded_mainloop_unlock(state_->loop);
    pa_threaded_mainloop_stop(state_->loop);
    pa_threaded_mainloop_free(state_->loop);
}

void SinkPrimer::set_active(bool active) {
    if (!state_->loop) return;
    pa_threaded_mainloop_lock(state_->loop);
    state_->active = active;
    state_->apply();
    pa_threaded_mainloop_unlock(state_->loop);
}

bool SinkPrimer::playing() const {
    if (!state_->loop) return false;
    pa_threaded_mainloop_lock(state_->loop);
    const bool playing = state_->playing;
    pa_threaded_mainloop_unlock(state_->loop);
    return playing;
}

}  // namespace primer
