/*
 * Opens a stream under the connection's lock, waits for the state events to show that it is
 * linked, and only then registers it for loss reports; start() later lets audio flow. From then on
 * two threads use the object: the data loop trades buffers with the callbacks' on_data, while the
 * loop thread tracks state. The ways a linked stream can be lost meet in report_lost, which passes
 * on_error at most one report. Failures before linking go back to the caller of open instead.
 */
#include "stream.hpp"

#include <spa/param/audio/format-utils.h>
#include <spa/utils/result.h>

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <bit>

namespace audio_io::pipewire {
namespace {

// One and two channels get named positions; from three up no layout is guessed, and the channels
// are marked unpositioned.
spa_audio_info_raw raw_format(const StreamSpec& spec) {
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = spec.rate;
    info.channels = spec.channels;
    if (spec.channels == 1) {
        info.position[0] = SPA_AUDIO_CHANNEL_MONO;
    } else if (spec.channels == 2) {
        info.position[0] = SPA_AUDIO_CHANNEL_FL;
        info.position[1] = SPA_AUDIO_CHANNEL_FR;
    } else {
        info.flags = SPA_AUDIO_FLAG_UNPOSITIONED;
    }
    return info;
}

}  // namespace

Stream::Stream(std::shared_ptr<Core> core, const StreamSpec& spec, pulse::StreamCallbacks* callbacks)
    : core_(std::move(core)), spec_(spec), callbacks_(callbacks) {}

std::expected<std::unique_ptr<Stream>, std::string> Stream::open(const DeviceHandle& device,
                                                                 const StreamSpec& spec,
                                                                 pulse::StreamCallbacks* callbacks,
                                                                 std::chrono::milliseconds timeout) {
    if (!device.core) return std::unexpected(std::string("the device has no PipeWire connection"));
    // Later arithmetic rests on these bounds: capture_time_ns divides by the rate, on_process by
    // the frame size, which zero channels would make zero.
    if (spec.rate == 0 || spec.channels == 0 || spec.channels > SPA_AUDIO_MAX_CHANNELS) {
        return std::unexpected(fmt::format("invalid stream format ({} Hz, {} ch)", spec.rate, spec.channels));
    }
    // The daemon runs power-of-two quanta only (it rounds a request down):
    // the stream asks for the one it will get, and says so.
    StreamSpec asked = spec;
    // 480 becomes 256, 512 stays 512, and 0 is raised to 1 first. granted_buffer_frames() reports
    // this value, not the caller's.
    asked.buffer_frames = std::bit_floor(std::max<std::uint32_t>(spec.buffer_frames, 1));
    // Declared before the lock, so an early return releases the lock first and the destructor then
    // takes it afresh.
    std::unique_ptr<Stream> self(new Stream(device.core, asked, callbacks));
    Core& c = *self->core_;
    Core::Lock lock(c);
    if (!c.ready())
        return std::unexpected(fmt::format("the PipeWire connection is gone: {}", c.error_text()));
    c.promote_data_loop();
    // The node may have come back under the same name since it was listed.
    const auto node = c.node(device.is_sink, device.name);
    if (!node)
        return std::unexpected(
            fmt::format("the {} {} is gone", device.is_sink ? "sink" : "source", device.name));
    self->node_id_ = node->id;
    // Two channels make 8 bytes a frame. Set before connecting, because on_process divides by it.
    self->frame_bytes_ = sizeof(float) * spec.channels;

    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, spec.playback ? "Playback" : "Capture",
        PW_KEY_MEDIA_ROLE, "Communication", PW_KEY_TARGET_OBJECT, device.name.c_str(),
        // A stream never follows its device elsewhere: the device's loss is reported.
        PW_KEY_NODE_DONT_RECONNECT, "true", nullptr);
    pw_properties_setf(props, PW_KEY_NODE_LATENCY, "%u/%u", asked.buffer_frames, spec.rate);
    // A capture of a sink records what plays into it (its monitor).
    if (!spec.playback && device.is_sink) pw_properties_set(props, PW_KEY_STREAM_CAPTURE_SINK, "true");
    // Takes ownership of props, even on failure, so they are not freed here.
    self->stream_ = pw_stream_new(c.core(), spec.playback ? "playback" : "capture", props);
    if (self->stream_ == nullptr) return std::unexpected(std::string("could not create a PipeWire stream"));
    // The hook keeps a pointer to this table, so it has to outlive every stream; being static, one
    // table serves them all.
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = &Stream::on_state;
        e.process = &Stream::on_process;
        return e;
    }();
    pw_stream_add_listener(self->stream_, &self->listener_, &events, self.get());

    // The built format lives in this buffer and params points into it, so it must stay in scope
    // until the connect call returns.
    alignas(8) std::uint8_t pod[1024];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, pod, sizeof pod);
    spa_audio_info_raw info = raw_format(spec);
    const spa_pod* params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    // INACTIVE lets the stream negotiate and reach PAUSED without running on_process until
    // start(). MAP_BUFFERS gives on_process plain memory pointers, and RT_PROCESS has it called
    // straight from the data loop.
    const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                    PW_STREAM_FLAG_RT_PROCESS | PW_STREAM_FLAG_INACTIVE);
    if (pw_stream_connect(self->stream_, spec.playback ? PW_DIRECTION_OUTPUT : PW_DIRECTION_INPUT, PW_ID_ANY,
                          flags, params, 1) < 0) {
        return std::unexpected(std::string("could not connect a PipeWire stream"));
    }
    Stream* s = self.get();
    // An error or a lost connection also ends the wait, so a settled result is not yet success;
    // linked_ is checked separately below.
    const bool settled = c.wait_until(
        [s, &c] { return s->linked_ || s->state_ == PW_STREAM_STATE_ERROR || !c.ready(); }, timeout);
    if (!settled)
        return std::unexpected(
            fmt::format("the daemon did not accept the stream within {} ms", timeout.count()));
    if (!s->linked_) {
        return std::unexpected(
            fmt::format("the daemon refused the stream: {}", s->error_.empty() ? c.error_text() : s->error_));
    }
    c.add_listener(s);
    return self;
}

Stream::~Stream() {
    Core::Lock lock(*core_);
    // Set first, so that nothing arriving during teardown is reported as a loss.
    closing_ = true;
    core_->remove_listener(this);
    if (stream_ != nullptr) {
        // Unhooked before the destroy, so the state changes it causes no longer reach on_state.
        spa_hook_remove(&listener_);
        // Waits until the data loop has let go of the stream.
        pw_stream_destroy(stream_);
    }
}

std::expected<void, std::string> Stream::start() {
    Core::Lock lock(*core_);
    // lost_ is tested besides the state because a removed node or broken connection sets it
    // without touching state_.
    if (lost_ || state_ == PW_STREAM_STATE_ERROR || state_ == PW_STREAM_STATE_UNCONNECTED || !core_->ready())
        return std::unexpected(std::string("the stream is no longer connected"));
    if (const int rc = pw_stream_set_active(stream_, true); rc < 0)
        return std::unexpected(fmt::format("could not start the stream: {}", spa_strerror(rc)));
    return {};
}

std::optional<std::uint32_t> Stream::server_latency_frames() const {
    pw_time t{};
    if (pw_stream_get_time_n(stream_, &t, sizeof t) < 0 || t.rate.denom == 0) return std::nullopt;
    // The delay counts ticks of t.rate, not frames of this stream: 441 ticks of 1/44100 s are 10
    // ms, or 480 frames at 48000 Hz. A negative delay counts as zero.
    const double delay = static_cast<double>(std::max<std::int64_t>(t.delay, 0)) * spec_.rate * t.rate.num /
                         static_cast<double>(t.rate.denom);
    const double queued = static_cast<double>(t.queued / std::max<std::size_t>(frame_bytes_, 1));
    return static_cast<std::uint32_t>(delay + static_cast<double>(t.buffered) + queued);
}

// With 480 frames at 48000 Hz (10 ms) and a delay of 5 ms, the answer is now minus 15 ms. If the
// stream gives no timing, the delay counts as zero; the result is held at zero so that it can't
// wrap when made unsigned.
std::uint64_t Stream::capture_time_ns(std::size_t frames) const noexcept {
    constexpr std::int64_t kNsPerSecond = 1'000'000'000;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const std::int64_t now = static_cast<std::int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
    pw_time t{};
    std::int64_t delay_ns = 0;
    if (pw_stream_get_time_n(stream_, &t, sizeof t) == 0 && t.rate.denom != 0)
        delay_ns = std::max<std::int64_t>(t.delay, 0) * kNsPerSecond * t.rate.num / t.rate.denom;
    const std::int64_t length_ns = static_cast<std::int64_t>(frames) * kNsPerSecond / spec_.rate;
    return static_cast<std::uint64_t>(std::max<std::int64_t>(now - delay_ns - length_ns, 0));
}

// The first reason wins: one removal can show up both as a registry event and as a state change.
void Stream::report_lost(std::string_view why) noexcept {
    if (lost_ || closing_) return;
    lost_ = true;
    callbacks_->on_error({pulse::StreamErrorKind::DeviceNotAvailable, why});
}

void Stream::on_node_removed(std::uint32_t id) noexcept {
    if (id == node_id_) report_lost("the device was removed");
}

void Stream::on_connection_lost() noexcept { report_lost("the server connection broke"); }

void Stream::on_state(void* user, pw_stream_state, pw_stream_state state, const char* error) noexcept {
    auto* self = static_cast<Stream*>(user);
    self->state_ = state;
    // Never cleared again: it tells a stream that failed to open from one that broke later.
    if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) self->linked_ = true;
    if (state == PW_STREAM_STATE_ERROR) {
        // Copying the text may allocate and throw, which would end the process in a noexcept
        // function. If it fails, error_ stays as it was.
        try {
            self->error_ = error != nullptr ? error : "unknown error";
        } catch (...) {
        }
    }
    if (self->linked_ && (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED))
        self->report_lost("the server ended the stream");
    // Wakes open, whose wait rechecks its condition after a signal.
    pw_thread_loop_signal(self->core_->loop(), false);
}

void Stream::on_process(void* user) noexcept {
    auto* self = static_cast<Stream*>(user);
    pw_buffer* b = pw_stream_dequeue_buffer(self->stream_);
    if (b == nullptr) return;
    spa_data& d = b->buffer->datas[0];
    const std::size_t frame = self->frame_bytes_;
    if (d.data != nullptr && d.chunk != nullptr) {
        auto* bytes = static_cast<std::byte*>(d.data);
        if (self->spec_.playback) {
            // Whole frames only, capped by what the graph requests: 8192 bytes at 8 a frame hold
            // 1024 frames, but a request for 256 yields 2048 bytes. A request of 0 means no hint,
            // so the whole buffer is offered.
            std::uint64_t frames = d.maxsize / frame;
            if (b->requested != 0) frames = std::min<std::uint64_t>(frames, b->requested);
            const std::size_t n = static_cast<std::size_t>(frames) * frame;
            if (n > 0) self->callbacks_->on_data(std::span<std::byte>(bytes, n));
            d.chunk->offset = 0;
            d.chunk->stride = static_cast<std::int32_t>(frame);
            d.chunk->size = static_cast<std::uint32_t>(n);
        } else {
            // Offset and size are clamped to the mapped memory, then a trailing partial frame is
            // cut: 1030 bytes at 8 a frame become 1024.
            const std::uint32_t offset = std::min(d.chunk->offset, d.maxsize);
            std::uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
            size -= static_cast<std::uint32_t>(size % frame);
            if (size > 0) self->callbacks_->on_data(std::span<std::byte>(bytes + offset, size));
        }
    }
    // Reached even when the buffer had no usable data: a dequeued buffer that isn't returned is
    // lost to the stream.
    pw_stream_queue_buffer(self->stream_, b);
}

}  // namespace audio_io::pipewire
