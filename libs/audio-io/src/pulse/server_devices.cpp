/*
 * Asks the server about its devices with blocking queries, and translates sample formats and
 * buffer sizes between PulseAudio and this library. A query keeps its result struct on the stack,
 * passes its address to libpulse and sleeps in Connection::finish while callbacks on the mainloop
 * thread fill it. As finish completes or cancels the operation before it returns, no callback can
 * touch the struct afterwards. Callers of the queries must hold the connection's lock; the format
 * and size functions need neither lock nor connection.
 */
#include "server_devices.hpp"

#include <fmt/format.h>

namespace audio_io::pulse {
namespace {

struct ListQuery {
    pa_threaded_mainloop* loop;
    std::vector<DeviceRecord> records;
};

// A template because libpulse has separate sink and source structs that share these field names.
// The strings are copied, since libpulse's data is valid only during the callback.
template <typename Info>
void add_record(ListQuery& q, const Info& info, bool is_monitor) {
    DeviceRecord r;
    r.name = info.name != nullptr ? info.name : "";
    r.description = info.description != nullptr ? info.description : "";
    r.index = info.index;
    r.spec = info.sample_spec;
    r.map = info.channel_map;
    r.is_monitor = is_monitor;
    q.records.push_back(std::move(r));
}

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* user) {
    auto* q = static_cast<ListQuery*>(user);
    // Called once per device with `eol` 0, then once more with a nonzero `eol` at the end of the
    // list or on an error; that last call carries no device.
    if (eol == 0 && info != nullptr) add_record(*q, *info, false);
    pa_threaded_mainloop_signal(q->loop, 0);
}

void on_source(pa_context*, const pa_source_info* info, int eol, void* user) {
    auto* q = static_cast<ListQuery*>(user);
    // A monitor source names the sink it records, any other source has PA_INVALID_INDEX there.
    if (eol == 0 && info != nullptr) add_record(*q, *info, info->monitor_of_sink != PA_INVALID_INDEX);
    pa_threaded_mainloop_signal(q->loop, 0);
}

struct ServerQuery {
    pa_threaded_mainloop* loop;
    bool sink;
    std::optional<std::string> name;
};

void on_server(pa_context*, const pa_server_info* info, void* user) {
    auto* q = static_cast<ServerQuery*>(user);
    if (info != nullptr) {
        const char* name = q->sink ? info->default_sink_name : info->default_source_name;
        // An empty name counts as no default device, so `name` stays nullopt.
        if (name != nullptr && *name != '\0') q->name = name;
    }
    pa_threaded_mainloop_signal(q->loop, 0);
}

}  // namespace

std::expected<std::optional<std::string>, std::string> default_device_name(Connection& c, bool sink) {
    ServerQuery q{c.mainloop(), sink, std::nullopt};
    if (!c.finish(pa_context_get_server_info(c.context(), &on_server, &q), kQueryTimeout)) {
        return std::unexpected(fmt::format("could not read the server information: {}", c.error_text()));
    }
    return q.name;
}

std::expected<std::vector<DeviceRecord>, std::string> list_devices(Connection& c, bool sinks) {
    ListQuery q{c.mainloop(), {}};
    pa_operation* op = sinks ? pa_context_get_sink_info_list(c.context(), &on_sink, &q)
                             : pa_context_get_source_info_list(c.context(), &on_source, &q);
    if (!c.finish(op, kQueryTimeout)) {
        return std::unexpected(
            fmt::format("could not list the {}: {}", sinks ? "sinks" : "sources", c.error_text()));
    }
    // Moved explicitly, because a member of a local variable is not moved by a plain return.
    return std::move(q.records);
}

std::expected<DeviceRecord, std::string> find_device(Connection& c, bool sink, const std::string& name) {
    ListQuery q{c.mainloop(), {}};
    pa_operation* op = sink ? pa_context_get_sink_info_by_name(c.context(), name.c_str(), &on_sink, &q)
                            : pa_context_get_source_info_by_name(c.context(), name.c_str(), &on_source, &q);
    // An unknown name ends the query with an error and no record.
    if (!c.finish(op, kQueryTimeout) || q.records.empty()) {
        return std::unexpected(
            fmt::format("could not read the {} {}: {}", sink ? "sink" : "source", name, c.error_text()));
    }
    return std::move(q.records.front());
}

// Byte order and packing are dropped here, as pulse_format_of later asks for the native layout. A
// device in S24BE (3 bytes per sample) maps to I24, and its stream is opened as S24_32NE (4 bytes
// per sample). A-law and μ-law become I16, which holds their expanded values.
std::optional<device::SampleFormat> sample_format_of(pa_sample_format_t format) {
    using device::SampleFormat;
    switch (format) {
        case PA_SAMPLE_U8:
            return SampleFormat::U8;
        case PA_SAMPLE_ALAW:
        case PA_SAMPLE_ULAW:
        case PA_SAMPLE_S16LE:
        case PA_SAMPLE_S16BE:
            return SampleFormat::I16;
        case PA_SAMPLE_S24LE:
        case PA_SAMPLE_S24BE:
        case PA_SAMPLE_S24_32LE:
        case PA_SAMPLE_S24_32BE:
            return SampleFormat::I24;
        case PA_SAMPLE_S32LE:
        case PA_SAMPLE_S32BE:
            return SampleFormat::I32;
        case PA_SAMPLE_FLOAT32LE:
        case PA_SAMPLE_FLOAT32BE:
            return SampleFormat::F32;
        default:
            return std::nullopt;
    }
}

std::optional<pa_sample_format_t> pulse_format_of(device::SampleFormat format) {
    using device::SampleFormat;
    switch (format) {
        case SampleFormat::U8:
            return PA_SAMPLE_U8;
        case SampleFormat::I16:
            return PA_SAMPLE_S16NE;
        case SampleFormat::I24:
            return PA_SAMPLE_S24_32NE;
        case SampleFormat::I32:
            return PA_SAMPLE_S32NE;
        case SampleFormat::F32:
            return PA_SAMPLE_FLOAT32NE;
        default:
            return std::nullopt;
    }
}

// The lower bound rounds half a millisecond up to whole frames: at 44100 Hz that is 46099 / 2000 =
// 23 frames, at 48000 Hz 24. The upper bound at 48000 Hz is 480000 frames.
device::BufferSizeRange buffer_size_range(std::uint32_t rate) { return {(rate + 1999) / 2000, rate * 10}; }

// Rounds to the nearest frame: 22050 Hz gives 22100 / 100 = 221, 44100 Hz gives 441. Rates below
// 50 Hz would give 0 and are raised to 1.
std::uint32_t default_buffer_frames(std::uint32_t rate) {
    return std::max<std::uint32_t>(1, (rate + 50) / 100);
}

}  // namespace audio_io::pulse
