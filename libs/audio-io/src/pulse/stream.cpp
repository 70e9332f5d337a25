/*
 * Moves audio between one server stream and a callback object. Opening creates the stream corked,
 * waits for the server to accept it and only then registers for loss reports; starting uncorks it
 * and serves the first playback request. From then on the mainloop thread does the work: playback
 * callbacks fill server memory in place, while recorded pieces gather in a staging buffer until a
 * whole fragment is there. Opening, starting and destruction take the mainloop lock, which keeps
 * them apart from the callbacks.
 */
#include "stream.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace audio_io::pulse {

Stream::Stream(std::shared_ptr<Connection> connection, const StreamSpec& spec, StreamCallbacks* callbacks)
    : connection_(std::move(connection)), spec_(spec), callbacks_(callbacks) {}

std::expected<std::unique_ptr<Stream>, std::string> Stream::open(const DeviceHandle& device,
                                                                 const StreamSpec& spec,
                                                                 StreamCallbacks* callbacks,
                                                                 std::chrono::milliseconds timeout) {
    if (!device.connection) return std::unexpected(std::string("the device has no server connection"));
    const pa_sample_spec ss{spec.format, spec.rate, spec.channels};
    if (!pa_sample_spec_valid(&ss)) {
        return std::unexpected(fmt::format("invalid sample spec ({} Hz, {} ch)", spec.rate, spec.channels));
    }
    // The device's own channel map keeps the server from remixing; another
    // channel count gets the standard map for that count.
    pa_channel_map map{};
    if (spec.channels == device.channels && device.channels > 0) {
        map.channels = device.channels;
        for (std::uint8_t i = 0; i < device.channels; ++i) {
            map.map[i] = static_cast<pa_channel_position_t>(device.channel_positions[i]);
        }
    }
    // A map left at zero channels, or one whose positions libpulse rejects, is invalid and gets
    // replaced. The extending variant gives auxiliary positions to channels that no standard
    // layout covers, so unusual counts can still open.
    if (!pa_channel_map_valid(&map) &&
        pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT) == nullptr) {
        return std::unexpected(fmt::format("no channel map for {} channels", spec.channels));
    }

    // Declared before the lock, so an early return releases the lock first and then destroys the
    // half-built stream, whose destructor locks again.
    std::unique_ptr<Stream> self(new Stream(device.connection, spec, callbacks));
    Connection& c = *self->connection_;
    Connection::Lock lock(c);
    if (!c.ready()) return std::unexpected(fmt::format("the server connection is gone: {}", c.error_text()));
    c.promote_loop_thread();

    self->frame_bytes_ = pa_frame_size(&ss);
    self->stream_ = pa_stream_new(c.context(), spec.playback ? "playback" : "capture", &ss, &map);
    if (self->stream_ == nullptr)
        return std::unexpected(fmt::format("could not create a stream: {}", c.error_text()));
    pa_stream_set_state_callback(self->stream_, &Stream::on_state, self.get());
    if (spec.playback) {
        pa_stream_set_write_callback(self->stream_, &Stream::on_write, self.get());
        pa_stream_set_underflow_callback(self->stream_, &Stream::on_xrun, self.get());
    } else {
        // Room for several fragments of one wake-up; more is handed over in parts.
        self->staged_.resize(std::max<std::size_t>(std::size_t{8192} * self->frame_bytes_,
                                                   std::size_t{4} * spec.buffer_frames * self->frame_bytes_));
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(c.mainloop());
        self->read_done_ = api->defer_new(api, &Stream::on_read_done, self.get());
        if (self->read_done_ == nullptr)
            return std::unexpected(std::string("could not create a stream event"));
        // A defer event starts out enabled; this one stays off until on_read has staged something.
        api->defer_enable(self->read_done_, 0);
        pa_stream_set_read_callback(self->stream_, &Stream::on_read, self.get());
        pa_stream_set_overflow_callback(self->stream_, &Stream::on_xrun, self.get());
    }

    // Example for playback with 480 frames of 8 bytes: `chunk` is 3840 bytes and the target length
    // 15360, which leaves the device (15360 − 2 × 3840) / 2 = 3840 bytes, one callback's worth.
    // Fields set to −1 are left for the server to choose.
    const auto chunk = static_cast<std::uint32_t>(spec.buffer_frames * self->frame_bytes_);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // With latency adjustment the server gives the device (tlength − 2 × minreq) / 2:
    // a target length of four requests leaves the device one request of latency.
    attr.tlength = spec.playback ? 4 * chunk : static_cast<std::uint32_t>(-1);
    // Kept because start compares the server's first request with it.
    self->asked_target_bytes_ = attr.tlength;
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = spec.playback ? chunk : static_cast<std::uint32_t>(-1);
    attr.fragsize = spec.playback ? static_cast<std::uint32_t>(-1) : chunk;
    // A stream never follows its device elsewhere: the device's loss is reported.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                      PA_STREAM_DONT_MOVE);
    const int rc = spec.playback ? pa_stream_connect_playback(self->stream_, device.name.c_str(), &attr,
                                                              flags, nullptr, nullptr)
                                 : pa_stream_connect_record(self->stream_, device.name.c_str(), &attr, flags);
    if (rc < 0) return std::unexpected(fmt::format("could not connect a stream: {}", c.error_text()));

    pa_stream* s = self->stream_;
    // Connecting only sends the request; the server's answer arrives through on_state, which
    // signals this wait.
    const bool settled = c.wait_until(
        [s] {
            const auto state = pa_stream_get_state(s);
            return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
        },
        timeout);
    if (!settled)
        return std::unexpected(
            fmt::format("the server did not accept the stream within {} ms", timeout.count()));
    if (pa_stream_get_state(s) != PA_STREAM_READY) {
        return std::unexpected(fmt::format("the server refused the stream: {}", c.error_text()));
    }
    // Set only once the stream is ready. While it is still PA_INVALID_INDEX, on_state reports no
    // loss, so a refusal during opening reaches the caller as the returned error and not through
    // the callbacks as well.
    self->device_index_ = pa_stream_get_device_index(s);
    if (const pa_buffer_attr* got = pa_stream_get_buffer_attr(s)) {
        // The server may grant another size than the one asked for. The field that sets the
        // callback size is the request size for playback and the fragment size for recording.
        const std::uint32_t bytes = spec.playback ? got->minreq : got->fragsize;
        self->granted_frames_ = static_cast<std::uint32_t>(bytes / self->frame_bytes_);
    }
    // Registered last, when nothing below can fail any more; the destructor takes the pointer out
    // again.
    c.add_listener(self.get());
    return self;
}

// Also runs for a stream that failed partway through open, hence the null checks. Holding the lock
// means no callback is running meanwhile, and none can start later because all are detached before
// it is released. The lock ends with this body, before `connection_` is let go: if that was the
// last reference, the connection's destructor stops the loop, so a stream must not be destroyed on
// the mainloop thread.
Stream::~Stream() {
    Connection::Lock lock(*connection_);
    closing_ = true;
    connection_->remove_listener(this);
    if (read_done_ != nullptr) {
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(connection_->mainloop());
        api->defer_free(read_done_);
    }
    if (stream_ != nullptr) {
        // Detached before the disconnect, which itself changes the stream's state.
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
        pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
    }
}

std::expected<void, std::string> Stream::start() {
    Connection& c = *connection_;
    Connection::Lock lock(c);
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
        return std::unexpected(std::string("the stream is no longer connected"));
    }
    if (!c.finish(pa_stream_cork(stream_, 0, nullptr, nullptr), std::chrono::milliseconds(1000))) {
        return std::unexpected(fmt::format("could not start the stream: {}", c.error_text()));
    }
    // Set after the wait, during which the lock is given up and on_write may run. A request that
    // arrives then is turned away, but its bytes are still counted in the writable size read
    // below.
    started_ = true;
    // The server asked for data while the stream was corked; that request
    // was held back so that no callback runs before the start. Serve it now.
    if (spec_.playback) {
        // The size is (size_t)−1 on an error. Example with 8-byte frames and 240 per callback: the
        // target asked for is 7680 bytes. If the server wants 11520, the excess of 3840 is written
        // as silence and the callback fills 7680. If only 1920 bytes of silence go in, the other
        // 1920 are added to the callback's share, so the request is still met.
        std::size_t writable = pa_stream_writable_size(stream_);
        if (writable != static_cast<std::size_t>(-1) && writable > 0) {
            // A server whose own buffer is longer than the target length
            // asked for (pipewire-pulse's is 30 ms) wants all of it before it
            // starts: that excess is its prebuffer, silence ahead of the audio,
            // not audio the callback failed to deliver.
            if (writable > asked_target_bytes_)
                writable = asked_target_bytes_ + write_silence(writable - asked_target_bytes_);
            on_write(stream_, writable, this);
        }
    }
    return {};
}

std::size_t Stream::write_silence(std::size_t bytes) noexcept {
    // Unsigned 8-bit samples are silent at their midpoint; the others at 0.
    const int silence = spec_.format == PA_SAMPLE_U8 ? 0x80 : 0;
    // A partial frame at the end is cut off and is not counted in the answer.
    bytes -= bytes % frame_bytes_;
    std::size_t written = 0;
    while (written < bytes) {
        void* data = nullptr;
        std::size_t n = bytes - written;
        // `n` goes in as the size wanted and comes back as the size of the block offered, which
        // can be smaller or larger; hence the clamp and the loop.
        if (pa_stream_begin_write(stream_, &data, &n) < 0 || data == nullptr) break;
        n = std::min(n, bytes - written);
        n -= n % frame_bytes_;
        if (n == 0) {
            // A block that was begun has to be written or cancelled. Stopping here leaves the rest
            // to the caller through the return value.
            pa_stream_cancel_write(stream_);
            break;
        }
        std::memset(data, silence, n);
        if (pa_stream_write(stream_, data, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) break;
        written += n;
    }
    return bytes - written;
}

// One loss can arrive by several routes: the removal event, the end of the stream and the broken
// connection. The first sets `lost_` and is the one reported.
void Stream::report_lost(std::string_view why) noexcept {
    if (lost_ || closing_) return;
    lost_ = true;
    callbacks_->on_error({StreamErrorKind::DeviceNotAvailable, why});
}

void Stream::on_device_removed(bool is_sink, std::uint32_t index) noexcept {
    // Playback runs on a sink and recording on a source, so the kind must match as well as the
    // index, which a device of the other kind may share.
    if (is_sink == spec_.playback && index == device_index_) report_lost("the device was removed");
}

void Stream::on_connection_lost() noexcept { report_lost("the server connection broke"); }

void Stream::on_state(pa_stream* s, void* user) noexcept {
    auto* self = static_cast<Stream*>(user);
    const auto state = pa_stream_get_state(s);
    // A stream that may not move is killed when its device goes away.
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
        if (self->device_index_ != PA_INVALID_INDEX) self->report_lost("the server ended the stream");
    }
    pa_threaded_mainloop_signal(self->connection_->mainloop(), 0);
}

void Stream::on_read(pa_stream* s, std::size_t, void* user) noexcept {
    auto* self = static_cast<Stream*>(user);
    // Drains all that is readable, whatever byte count the callback was given. A size of 0 means
    // the buffer is empty.
    while (true) {
        const void* data = nullptr;
        std::size_t n = 0;
        if (pa_stream_peek(s, &data, &n) < 0 || n == 0) break;
        if (data != nullptr) self->stage(static_cast<const std::byte*>(data), n);
        // Dropping moves on to the next piece; without it the next peek would return the same one
        // again.
        pa_stream_drop(s);  // a hole (data == nullptr) is dropped too
    }
    if (self->staged_bytes_ > 0) {
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(self->connection_->mainloop());
        // Defers the hand-over to on_read_done, so that pieces read in the same wake-up are joined
        // first.
        api->defer_enable(self->read_done_, 1);
    }
}

// Copes with input larger than the free space by flushing in between. With a 65536-byte buffer
// holding 65000 bytes, 1000 new ones are split: 536 fill the buffer, all 65536 are handed over,
// and the other 464 start the next round.
void Stream::stage(const std::byte* data, std::size_t n) noexcept {
    while (n > 0) {
        if (staged_bytes_ == staged_.size()) flush_staged();
        const std::size_t take = std::min(n, staged_.size() - staged_bytes_);
        std::memcpy(staged_.data() + staged_bytes_, data, take);
        staged_bytes_ += take;
        data += take;
        n -= take;
    }
}

void Stream::flush_staged() noexcept {
    // Whole frames only; a partial frame waits for the rest.
    const std::size_t whole = staged_bytes_ - staged_bytes_ % frame_bytes_;
    if (whole == 0) return;
    callbacks_->on_data(std::span<std::byte>(staged_.data(), whole));
    // With 8-byte frames and 3844 bytes staged, 3840 were handed over and the last 4 move to the
    // front, where the rest of their frame is appended.
    std::memmove(staged_.data(), staged_.data() + whole, staged_bytes_ - whole);
    staged_bytes_ -= whole;
}

void Stream::on_read_done(pa_mainloop_api* api, pa_defer_event* e, void* user) noexcept {
    api->defer_enable(e, 0);
    auto* self = static_cast<Stream*>(user);
    // A main loop at real-time priority wakes for each piece of a fragment
    // as it arrives: the pieces wait until the whole fragment is there.
    if (self->staged_bytes_ >= std::size_t{self->granted_frames_} * self->frame_bytes_) self->flush_staged();
}

void Stream::on_write(pa_stream* s, std::size_t nbytes, void* user) noexcept {
    auto* self = static_cast<Stream*>(user);
    // Turns requests away until start has set the flag; start then calls this function itself, on
    // its own thread with the lock held.
    if (!self->started_) return;
    const std::size_t frame = self->frame_bytes_;
    nbytes -= nbytes % frame;
    while (nbytes > 0) {
        void* data = nullptr;
        std::size_t n = nbytes;
        if (pa_stream_begin_write(s, &data, &n) < 0 || data == nullptr) return;
        n = std::min(n, nbytes);
        n -= n % frame;
        if (n == 0) {
            pa_stream_cancel_write(s);
            return;
        }
        // The callback writes straight into the server's block. One request may take several
        // calls: 3840 bytes in blocks of at most 2048 become 2048 and then 1792. The callback must
        // fill the whole span, as all of it is sent.
        self->callbacks_->on_data(std::span<std::byte>(static_cast<std::byte*>(data), n));
        if (pa_stream_write(s, data, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
        nbytes -= n;
    }
}

// Sets no flag, unlike report_lost: the stream goes on after an xrun, and each one is reported.
void Stream::on_xrun(pa_stream*, void* user) noexcept {
    static_cast<Stream*>(user)->callbacks_->on_error(
        {StreamErrorKind::BufferXrun, "buffer underrun or overrun"});
}

}  // namespace audio_io::pulse
