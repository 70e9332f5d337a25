/*
 * Wraps libpulse's asynchronous calls so that one thread can use them as blocking ones with a time
 * limit. Each query starts an operation whose callback fills a local variable, and finish then
 * turns the main loop until the operation ends. Nothing moves unless the loop runs, so the owner
 * has to keep calling run_for between queries as well. Everything here belongs on the thread that
 * runs the loop.
 */
#include "pulse/client.hpp"

#include <charconv>
#include <cstring>

#include "audio_io/pulse_client.hpp"

namespace system_audio_capture::pulse {

namespace {
constexpr std::chrono::milliseconds kQueryLimit{2000};
using Clock = std::chrono::steady_clock;
}  // namespace

// The client is owned from the first line, so each early return releases whatever has been created
// by then. The state is tested before the deadline, so a connection that gets ready during the
// last 10 ms step still counts.
std::expected<std::unique_ptr<Client>, std::string> Client::connect(std::chrono::milliseconds timeout) {
    std::unique_ptr<Client> client(new Client);
    client->loop_ = pa_mainloop_new();
    if (!client->loop_) return std::unexpected("cannot create a PulseAudio main loop");
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Vellumix echo reference");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "com.vellumix.reference");
    const bool connecting = audio_io::pulse_client::connect(pa_mainloop_get_api(client->loop_),
                                                            client->context_, "Vellumix echo reference",
                                                            std::nullopt, nullptr, nullptr, nullptr, props);
    pa_proplist_free(props);
    if (!client->context_) return std::unexpected("cannot create a PulseAudio context");
    if (!connecting) return std::unexpected(client->error_text());
    const auto deadline = Clock::now() + timeout;
    while (true) {
        const pa_context_state_t state = pa_context_get_state(client->context_);
        if (state == PA_CONTEXT_READY) return client;
        if (!PA_CONTEXT_IS_GOOD(state)) return std::unexpected(client->error_text());
        if (Clock::now() >= deadline) return std::unexpected("the sound server did not answer in time");
        client->run_for(std::chrono::milliseconds(10));
    }
}

Client::~Client() {
    // The context works through the loop's API, so it has to go before the loop is freed.
    audio_io::pulse_client::drop(context_);
    if (loop_) pa_mainloop_free(loop_);
}

bool Client::ready() const { return context_ && pa_context_get_state(context_) == PA_CONTEXT_READY; }

std::string Client::error_text() const {
    const int code = context_ ? pa_context_errno(context_) : PA_ERR_UNKNOWN;
    return code == 0 ? "connection refused" : pa_strerror(code);
}

bool Client::run_for(std::chrono::nanoseconds duration, const std::atomic<bool>* stop) {
    const auto deadline = Clock::now() + duration;
    while (true) {
        if (stop && stop->load()) return false;
        const auto now = Clock::now();
        if (now >= deadline) return !(stop && stop->load());
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
        // Caps each wait at 100 ms so that a stop is noticed within about that time. With no
        // events, 250 ms becomes waits of about 100, 100 and 50 ms. The count is in microseconds,
        // the unit pa_mainloop_prepare takes.
        const auto slice = std::min<std::chrono::microseconds>(left, std::chrono::milliseconds(100));
        // A loop failure ends the call early with the same result as a full wait, so true means
        // only that no stop was seen, not that the time has passed.
        if (pa_mainloop_prepare(loop_, static_cast<int>(slice.count())) < 0) return !(stop && stop->load());
        if (pa_mainloop_poll(loop_) < 0) return !(stop && stop->load());
        pa_mainloop_dispatch(loop_);
    }
}

// Takes over the caller's reference to the operation. A null operation means the request could not
// be issued and counts as failure; a lost connection ends the wait before the limit.
bool Client::finish(pa_operation* op, std::chrono::milliseconds limit) {
    if (!op) return false;
    const auto deadline = Clock::now() + limit;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && Clock::now() < deadline && ready()) {
        run_for(std::chrono::milliseconds(5));
    }
    const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    // The callbacks write to variables on the caller's stack. Without the cancel, a late answer
    // could write there after the query has returned.
    if (!done) pa_operation_cancel(op);
    pa_operation_unref(op);
    return done;
}

std::optional<std::string> Client::default_sink() {
    struct Query {
        std::optional<std::string> name;
    } query;
    auto on_info = [](pa_context*, const pa_server_info* info, void* user) {
        auto* q = static_cast<Query*>(user);
        if (info && info->default_sink_name && *info->default_sink_name) q->name = info->default_sink_name;
    };
    if (!finish(pa_context_get_server_info(context_, on_info, &query), kQueryLimit)) return std::nullopt;
    return query.name;
}

std::optional<std::vector<SinkInfo>> Client::sinks() {
    std::vector<SinkInfo> out;
    auto on_sink = [](pa_context*, const pa_sink_info* info, int eol, void* user) {
        // The list callback runs once per entry and once more with eol set and no entry. The entry
        // is valid only during the call, so its strings are copied.
        if (eol || !info) return;
        auto* list = static_cast<std::vector<SinkInfo>*>(user);
        list->push_back(SinkInfo{info->index, info->name ? info->name : "",
                                 info->description ? info->description : "",
                                 info->monitor_source_name ? info->monitor_source_name : "",
                                 info->sample_spec.rate, info->latency});
    };
    if (!finish(pa_context_get_sink_info_list(context_, on_sink, &out), kQueryLimit)) return std::nullopt;
    return out;
}

std::optional<std::vector<SinkInputInfo>> Client::sink_inputs() {
    std::vector<SinkInputInfo> out;
    auto on_input = [](pa_context*, const pa_sink_input_info* info, int eol, void* user) {
        if (eol || !info) return;
        SinkInputInfo entry{info->index, info->sink, std::nullopt};
        if (const char* pid = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID)) {
            std::uint32_t value = 0;
            const auto [end, ec] = std::from_chars(pid, pid + std::strlen(pid), value);
            // The whole text must be a number that fits 32 bits: "1234" is taken, "12a" is not.
            // The stream is listed either way, but without a pid no process target can match it.
            if (ec == std::errc{} && *end == '\0') entry.pid = value;
        }
        static_cast<std::vector<SinkInputInfo>*>(user)->push_back(entry);
    };
    if (!finish(pa_context_get_sink_input_info_list(context_, on_input, &out), kQueryLimit))
        return std::nullopt;
    return out;
}

}  // namespace system_audio_capture::pulse
