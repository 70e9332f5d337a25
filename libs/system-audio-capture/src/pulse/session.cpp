/*
 * Records PulseAudio streams as mono float and pushes what arrives into the reference sink.
 * start() opens one stream per source and waits until they all record; after that the work happens
 * in stream callbacks while the client's loop runs. on_read leads to read(), which pushes a lone
 * stream's fragments directly, or queues the fragments of several streams and lets mix() add them
 * up. The session holds the sink until into_sink() or a StartFailure gives it back, so one ring
 * can serve several attempts. on_state leaves the reason for an unexpected end in ended_.
 */
#include "pulse/session.hpp"

#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>

namespace system_audio_capture::pulse {

namespace {

constexpr std::uint64_t kNsPerSecond = 1'000'000'000;
constexpr std::chrono::milliseconds kReadyLimit{5000};

std::uint64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * kNsPerSecond + static_cast<std::uint64_t>(ts.tv_nsec);
}

// Microseconds become nanoseconds, so 2500 gives 2500000. A failed query and a negative latency
// both give 0, and read() then relies on the amount of waiting data.
std::uint64_t stream_latency_ns(pa_stream* stream) {
    pa_usec_t usec = 0;
    int negative = 0;
    if (pa_stream_get_latency(stream, &usec, &negative) < 0 || negative) return 0;
    return usec * 1000;
}

}  // namespace

RecordSession::RecordSession(ring::ReferenceSink sink, std::uint32_t rate)
    : sink_(std::move(sink)), rate_(rate) {}

RecordSession::~RecordSession() { teardown(); }

std::variant<std::unique_ptr<RecordSession>, StartFailure> RecordSession::start(
    Client& client, const std::vector<StreamSource>& sources, std::uint32_t rate,
    std::optional<std::uint32_t> buffer_frames, ring::ReferenceSink sink, ring::Shared& shared) {
    std::unique_ptr<RecordSession> session(new RecordSession(std::move(sink), rate));
    // Error texts are built before this runs, because teardown() makes further library calls that
    // could change the last error. The streams go first and the sink moves out after them, so no
    // callback can push into a moved-from sink.
    auto fail = [&](std::string message) -> StartFailure {
        session->teardown();
        return StartFailure{std::move(message), *std::move(session->sink_)};
    };
    if (sources.empty()) return fail("nothing to record");
    if (rate == 0) return fail("the output device reports no sample rate");
    constexpr auto relaxed = std::memory_order_relaxed;
    // ReferenceSink uses this rate to turn time gaps into samples, so it must be set before the
    // first fragment arrives.
    shared.sample_rate.store(rate, relaxed);
    shared.channels.store(1, relaxed);

    // With one channel a frame is one float, which is why read() gets frames by dividing bytes by
    // sizeof(float).
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate, 1};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    const std::uint32_t frames = buffer_frames.value_or(0) != 0 ? *buffer_frames : 0;
    // A missing size and 0 both leave the choice to the server; 480 frames ask for 1920 bytes.
    attr.fragsize = frames != 0 ? frames * sizeof(float) : static_cast<std::uint32_t>(-1);
    // Automatic, interpolated timing lets pa_stream_get_latency answer without a server round
    // trip, and the no-move flag keeps the stream on the source it was opened for.
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                       PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_DONT_MOVE);
    // Half a second of room per stream for the mixer to line streams up.
    const std::size_t fifo = sources.size() > 1 ? rate / 2 : 0;
    // At 48000 Hz that is 24000 samples; a lone stream bypasses the mixer and gets none.
    session->mixed_.assign(fifo, 0.0f);

    for (const StreamSource& source : sources) {
        auto stream = std::make_unique<Stream>();
        stream->owner = session.get();
        stream->fifo.assign(fifo, 0.0f);
        stream->stream = pa_stream_new(client.context(), "Vellumix echo reference", &spec, nullptr);
        if (!stream->stream) return fail("cannot create a record stream: " + client.error_text());
        // The callbacks hold a raw Stream pointer. It stays valid when the unique_ptr moves into
        // streams_, since the object itself does not move.
        pa_stream_set_read_callback(stream->stream, &RecordSession::on_read, stream.get());
        pa_stream_set_state_callback(stream->stream, &RecordSession::on_state, stream.get());
        if (source.sink_input && pa_stream_set_monitor_stream(stream->stream, *source.sink_input) < 0) {
            // Handed to the session first, so that fail() also releases this stream.
            session->streams_.push_back(std::move(stream));
            return fail("cannot follow playback stream " + std::to_string(*source.sink_input) + ": " +
                        client.error_text());
        }
        const int connected =
            pa_stream_connect_record(stream->stream, source.monitor_source.c_str(), &attr, flags);
        session->streams_.push_back(std::move(stream));
        if (connected < 0) return fail("cannot record " + source.monitor_source + ": " + client.error_text());
    }

    const auto deadline = std::chrono::steady_clock::now() + kReadyLimit;
    while (true) {
        bool all_ready = true;
        for (const auto& s : session->streams_) {
            const pa_stream_state_t state = pa_stream_get_state(s->stream);
            if (!PA_STREAM_IS_GOOD(state)) return fail("recording failed: " + client.error_text());
            all_ready = all_ready && state == PA_STREAM_READY;
        }
        if (all_ready) break;
        if (!client.ready()) return fail("the sound server connection broke: " + client.error_text());
        if (std::chrono::steady_clock::now() >= deadline)
            return fail("the record stream did not start in time");
        // Stream states change only while the client's loop runs, so the wait has to drive it.
        client.run_for(std::chrono::milliseconds(5));
    }
    session->ended_.reset();
    return session;
}

std::uint64_t RecordSession::latency_ns() const {
    return streams_.empty() ? 0 : stream_latency_ns(streams_.front()->stream);
}

std::uint32_t RecordSession::fragment_frames() const {
    if (streams_.empty()) return 0;
    const pa_buffer_attr* attr = pa_stream_get_buffer_attr(streams_.front()->stream);
    return attr ? attr->fragsize / static_cast<std::uint32_t>(sizeof(float)) : 0;
}

void RecordSession::on_state(pa_stream* s, void* user) {
    auto* stream = static_cast<Stream*>(user);
    const pa_stream_state_t state = pa_stream_get_state(s);
    // Only the first reason is kept. teardown() removes this callback before disconnecting, so a
    // deliberate end is not reported.
    if ((state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && !stream->owner->ended_) {
        stream->owner->ended_ = "the recording stream ended";
    }
}

void RecordSession::on_read(pa_stream*, std::size_t, void* user) {
    auto* stream = static_cast<Stream*>(user);
    stream->owner->read(*stream);
}

void RecordSession::read(Stream& stream) {
    if (!sink_) return;
    // The oldest unread sample was recorded the stream's latency ago. A
    // monitor's latency can be negative (it is read before it plays) and is
    // then unknown here; the data waiting to be read is still that old.
    const std::uint64_t now = monotonic_ns();
    const std::uint64_t waiting_ns =
        pa_stream_readable_size(stream.stream) / sizeof(float) * kNsPerSecond / rate_;
    // With 20 ms of latency and 10 ms waiting, the first sample is 20 ms old. Capping the age at
    // now keeps the unsigned subtraction from wrapping.
    const std::uint64_t captured =
        now - std::min(now, std::max(stream_latency_ns(stream.stream), waiting_ns));
    std::uint64_t offset = 0;  // samples already taken in this callback
    while (pa_stream_readable_size(stream.stream) > 0) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream.stream, &data, &bytes) < 0 || bytes == 0) break;
        const std::size_t n = bytes / sizeof(float);
        // A hole in the recording becomes silence, so that ring positions stay
        // on the capture's time line.
        static constexpr std::array<float, ring::ReferenceSink::kChunk> kSilence{};
        for (std::size_t at = 0; !data && at < n; at += kSilence.size()) {
            const std::size_t len = std::min(kSilence.size(), n - at);
            const std::uint64_t when = captured + (offset + at) * kNsPerSecond / rate_;
            if (streams_.size() == 1) sink_->push_block(when, std::span<const float>(kSilence.data(), len));
        }
        if (data) {
            const std::span<const float> samples(static_cast<const float*>(data), n);
            // At 48000 Hz, 480 samples taken earlier in this callback put this fragment 10 ms
            // after the first.
            const std::uint64_t at = captured + offset * kNsPerSecond / rate_;
            if (streams_.size() == 1) {
                sink_->push_block(at, samples);
            } else {
                // An empty queue takes its time from the new fragment; otherwise mix() has already
                // moved head_ns along by the samples it removed.
                if (stream.count == 0) stream.head_ns = at;
                const std::size_t room = stream.fifo.size() - stream.count;
                const std::size_t take = std::min(room, n);
                std::copy_n(samples.begin(), take,
                            stream.fifo.begin() + static_cast<std::ptrdiff_t>(stream.count));
                stream.count += take;
            }
        }
        offset += n;
        pa_stream_drop(stream.stream);
    }
    if (streams_.size() > 1) mix();
}

// Only as many samples as the shortest queue holds can be summed. With 480 and 300 queued, 300 go
// out under the first stream's time, 180 stay in the first queue, and both head_ns values move on
// by 6.25 ms at 48000 Hz.
void RecordSession::mix() {
    std::size_t n = mixed_.size();
    for (const auto& s : streams_) n = std::min(n, s->count);
    if (n == 0) return;
    std::fill_n(mixed_.begin(), n, 0.0f);
    for (const auto& s : streams_) {
        for (std::size_t i = 0; i < n; ++i) mixed_[i] += s->fifo[i];
    }
    sink_->push_block(streams_.front()->head_ns, std::span<const float>(mixed_.data(), n));
    for (const auto& s : streams_) {
        std::copy(s->fifo.begin() + static_cast<std::ptrdiff_t>(n),
                  s->fifo.begin() + static_cast<std::ptrdiff_t>(s->count), s->fifo.begin());
        s->count -= n;
        s->head_ns += n * kNsPerSecond / rate_;
    }
}

// Callbacks are removed before the disconnect, because they carry raw pointers to the Stream
// objects freed at the end. A second call finds no streams and does nothing, so the destructor can
// follow into_sink() or a failed start.
void RecordSession::teardown() {
    for (auto& s : streams_) {
        if (!s->stream) continue;
        pa_stream_set_read_callback(s->stream, nullptr, nullptr);
        pa_stream_set_state_callback(s->stream, nullptr, nullptr);
        pa_stream_disconnect(s->stream);
        pa_stream_unref(s->stream);
        s->stream = nullptr;
    }
    streams_.clear();
}

ring::ReferenceSink RecordSession::into_sink() && {
    teardown();
    return *std::move(sink_);
}

}  // namespace system_audio_capture::pulse
