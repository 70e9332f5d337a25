// One short-lived libpulse connection that lists the sources and the
// recording streams, then disconnects. Runs on the caller's thread with its
// own main loop and a time limit, so a stuck server cannot hold the caller.
#include <pulse/pulseaudio.h>

#include "audio_io/pulse_client.hpp"
#include "virtual_mic/rawmic.hpp"
#include "vlmx/own_process.hpp"

namespace virtual_mic::rawmic::platform {
namespace {

// In microseconds, so this is two seconds. The timer starts before the connection is made, so the
// limit covers connecting and both lists together.
constexpr pa_usec_t kTimeLimit = 2 * PA_USEC_PER_SEC;

// A missing list or key gives an empty string; building a std::string from the null pointer would
// be undefined behaviour.
std::string property(const pa_proplist* list, const char* key) {
    const char* value = list ? pa_proplist_gets(list, key) : nullptr;
    return value ? value : "";
}

// State shared by the callbacks, which receive it as their user pointer. They run inside
// pa_mainloop_run on the calling thread, so no lock is needed, but the object must outlive the
// context and the timer.
struct Query {
    pa_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    SourceSnapshot snapshot;
    // One for the sources and one for the recording streams; each list counts down once, at its
    // end marker.
    int lists_left = 2;
    bool failed = false;

    // A failure sticks: a later finish(true) does not clear it.
    void finish(bool ok) {
        if (!ok) failed = true;
        pa_mainloop_quit(loop, ok ? 0 : 1);
    }
    void list_done() {
        if (--lists_left == 0) finish(true);
    }

    static void on_state(pa_context* context, void* user) {
        auto* self = static_cast<Query*>(user);
        switch (pa_context_get_state(context)) {
            case PA_CONTEXT_READY: {
                // Both lists are requested at once and answered later through the callbacks. A
                // null operation means that the request was not sent and its end marker would
                // never come, so the query fails now instead of waiting for the timer.
                pa_operation* sources = pa_context_get_source_info_list(context, on_source, self);
                pa_operation* readers = pa_context_get_source_output_info_list(context, on_reader, self);
                if (!sources || !readers) self->finish(false);
                // Gives up our reference only; the request itself goes on.
                if (sources) pa_operation_unref(sources);
                if (readers) pa_operation_unref(readers);
                break;
            }
            case PA_CONTEXT_FAILED:
            case PA_CONTEXT_TERMINATED:
                self->finish(false);
                break;
            default:
                break;
        }
    }

    static void on_source(pa_context*, const pa_source_info* info, int eol, void* user) {
        auto* self = static_cast<Query*>(user);
        // A negative value is an error and a positive one the end of the list. Neither comes with
        // an entry, so both are handled before `info` is read.
        if (eol < 0) return self->finish(false);
        if (eol > 0) return self->list_done();
        SourceFacts facts;
        facts.index = info->index;
        facts.name = info->name ? info->name : "";
        facts.description = info->description ? info->description : "";
        // Either sign is enough: a link to a sink, or the device class in the properties.
        facts.is_monitor = info->monitor_of_sink != PA_INVALID_INDEX ||
                           property(info->proplist, PA_PROP_DEVICE_CLASS) == "monitor";
        facts.form_factor = property(info->proplist, PA_PROP_DEVICE_FORM_FACTOR);
        facts.bus = property(info->proplist, PA_PROP_DEVICE_BUS);
        facts.api = property(info->proplist, PA_PROP_DEVICE_API);
        self->snapshot.sources.push_back(std::move(facts));
    }

    static void on_reader(pa_context*, const pa_source_output_info* info, int eol, void* user) {
        auto* self = static_cast<Query*>(user);
        if (eol < 0) return self->finish(false);
        if (eol > 0) return self->list_done();
        // The source index kept here is what decide() later compares with SourceFacts::index.
        self->snapshot.readers.push_back(
            ReaderFacts{info->source, property(info->proplist, PA_PROP_APPLICATION_NAME), info->corked != 0,
                        vlmx::is_own_process(property(info->proplist, PA_PROP_APPLICATION_PROCESS_ID))});
    }

    static void on_timeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* user) {
        static_cast<Query*>(user)->finish(false);
    }
};

}  // namespace

std::optional<SourceSnapshot> query_sources() {
    Query query;
    query.loop = pa_mainloop_new();
    if (!query.loop) return std::nullopt;
    pa_mainloop_api* api = pa_mainloop_get_api(query.loop);
    pa_time_event* timer = audio_io::pulse_client::start_timer(api, kTimeLimit, &Query::on_timeout, &query);
    std::optional<SourceSnapshot> result;
    if (audio_io::pulse_client::connect(api, query.context, "Vellumix microphone check", std::nullopt,
                                        &Query::on_state, nullptr, &query)) {
        int ret = 1;
        pa_mainloop_run(query.loop, &ret);
        // The loop's return value is not consulted. Both lists must have ended without a failure,
        // so a partly filled snapshot is never returned.
        if (!query.failed && query.lists_left == 0) result = std::move(query.snapshot);
    }
    // The timer and the context use the loop's API, so they are released before the loop is freed.
    if (timer) api->time_free(timer);
    audio_io::pulse_client::drop(query.context);
    pa_mainloop_free(query.loop);
    return result;
}

}  // namespace virtual_mic::rawmic::platform
