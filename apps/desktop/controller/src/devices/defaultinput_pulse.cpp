// The system default input on the sound server: the default source, read
// and set over one short libpulse connection per call, with its own main
// loop and a time limit so that a stuck server cannot hold the caller.
#include <pulse/pulseaudio.h>

#include <fmt/format.h>

#include <functional>
#include <vector>

#include "audio_io/pulse_client.hpp"
#include "controller/devices/defaultinput.hpp"
#include "vlmx/text.hpp"

namespace defaultinput {
namespace {

namespace pulse_client = audio_io::pulse_client;

// Two seconds for the whole life of a Connection, not for each request: the timer starts once in
// the constructor. In set(), connecting, listing the sources and changing the default all share
// it.
constexpr pa_usec_t kTimeLimit = 2 * PA_USEC_PER_SEC;
constexpr std::string_view kVirtualSourceName = "vellumix_mic";

struct SourceFacts {
    std::string name;
    std::string description;
    bool monitor = false;
};

// One reading of the server. The default is held as a source name and may be missing from the
// list, so current() has to search for it.
struct ServerView {
    std::optional<std::string> default_source;
    std::vector<SourceFacts> sources;
};

// The source the setup script makes, as the device detection knows it.
bool is_virtual_mic(const SourceFacts& s) {
    // A monitor source records what a sink plays. It is ruled out first, since its description can
    // contain the same words as the microphone's.
    if (s.monitor) return false;
    static const std::string description = vlmx::to_lower("Vellumix Microphone");
    return s.name == kVirtualSourceName ||
           vlmx::to_lower(s.description).find(description) != std::string::npos;
}

// Turns a source into the form callers see. The virtual microphone gets its fixed id in place of
// its source name, and resolve() does the reverse. A source without a description is shown by its
// name.
InputRef describe(const SourceFacts& s) {
    return InputRef{is_virtual_mic(s) ? std::string(kVirtualMicUid) : s.name,
                    s.description.empty() ? s.name : s.description};
}

// A device id is a source name, or the virtual microphone's id.
const SourceFacts* resolve(const ServerView& view, const std::string& uid) {
    for (const auto& s : view.sources) {
        if (uid == kVirtualMicUid ? is_virtual_mic(s) : s.name == uid) return &s;
    }
    return nullptr;
}

// One connection with its own loop, which runs only while run_until() is iterating it. Callbacks
// therefore run on the caller's thread and the fields need no lock. The callbacks are given
// `this`, which is why copying is ruled out.
class Connection {
public:
    explicit Connection(const std::optional<std::string>& server) {
        loop_ = pa_mainloop_new();
        if (!loop_) return;
        api_ = pa_mainloop_get_api(loop_);
        timer_ = pulse_client::start_timer(api_, kTimeLimit, &Connection::on_timeout, this);
        // A failure with a context is recorded here, while its error can still be read. Without a
        // context there is nothing to ask, and run_until() reports that case itself.
        if (!pulse_client::connect(api_, context_, "Vellumix default input", server, &Connection::on_state,
                                   nullptr, this) &&
            context_) {
            fail();
        }
    }
    // The timer and the context both belong to the loop, so they go before it is freed. Each step
    // copes with a constructor that stopped early.
    ~Connection() {
        if (timer_) api_->time_free(timer_);
        pulse_client::drop(context_);
        if (loop_) pa_mainloop_free(loop_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    pa_context* context() { return context_; }

    // Runs the loop until `done` holds; the error says why it could not.
    std::expected<void, std::string> run_until(const std::function<bool()>& done) {
        if (!context_) return std::unexpected(std::string("could not make a sound server connection"));
        // `done` is tested before the failure and timeout flags, so an answer that arrived in the
        // same round as the timeout still counts.
        while (!done()) {
            if (failed_) return std::unexpected(error_);
            if (timed_out_) return std::unexpected(std::string("the sound server did not answer in time"));
            // The 1 makes the call block until something happens. The timer is also an event on
            // this loop, so a silent server cannot keep it blocked past the limit.
            if (pa_mainloop_iterate(loop_, 1, nullptr) < 0) {
                return std::unexpected(std::string("the sound server connection ended"));
            }
        }
        return {};
    }
    std::expected<void, std::string> ready() {
        return run_until([this] { return pa_context_get_state(context_) == PA_CONTEXT_READY; });
    }
    std::string last_error() const { return pa_strerror(pa_context_errno(context_)); }

private:
    void fail() {
        // The first failure keeps its message; later state changes do not overwrite it.
        if (failed_) return;
        failed_ = true;
        error_ = fmt::format("could not reach the sound server ({})", last_error());
    }
    static void on_state(pa_context* context, void* user) {
        const auto state = pa_context_get_state(context);
        if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED)
            static_cast<Connection*>(user)->fail();
    }
    static void on_timeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* user) {
        static_cast<Connection*>(user)->timed_out_ = true;
    }

    pa_mainloop* loop_ = nullptr;
    pa_mainloop_api* api_ = nullptr;
    pa_context* context_ = nullptr;
    pa_time_event* timer_ = nullptr;
    bool failed_ = false;
    bool timed_out_ = false;
    std::string error_;
};

struct Reading {
    ServerView view;
    // Answers still awaited: one for the server info and one for the end of the source list.
    int left = 2;
    bool failed = false;
};

void on_server(pa_context*, const pa_server_info* info, void* user) {
    auto* r = static_cast<Reading*>(user);
    if (!info) {
        r->failed = true;
    } else if (info->default_source_name && *info->default_source_name) {
        r->view.default_source = info->default_source_name;
    }
    --r->left;
}

void on_source(pa_context*, const pa_source_info* info, int eol, void* user) {
    auto* r = static_cast<Reading*>(user);
    if (eol < 0) r->failed = true;
    // Called once per source with eol 0, then once more with a positive eol at the end or a
    // negative one on error. With three sources that is four calls, and only the last lowers
    // `left`.
    if (eol != 0) {
        --r->left;
        return;
    }
    r->view.sources.push_back({info->name ? info->name : "", info->description ? info->description : "",
                               info->monitor_of_sink != PA_INVALID_INDEX});
}

std::expected<ServerView, std::string> read_view(Connection& c) {
    if (auto up = c.ready(); !up) return std::unexpected(up.error());
    Reading reading;
    // Both requests are sent before waiting, so they overlap. The callbacks write into the local
    // `reading`, which run_until() fills before it is read.
    pa_operation* server = pa_context_get_server_info(c.context(), on_server, &reading);
    pa_operation* sources = pa_context_get_source_info_list(c.context(), on_source, &reading);
    // This releases our reference only. The context keeps the running operation until its callback
    // has been called.
    if (server) pa_operation_unref(server);
    if (sources) pa_operation_unref(sources);
    if (!server || !sources) return std::unexpected(c.last_error());
    if (auto done = c.run_until([&] { return reading.left == 0; }); !done)
        return std::unexpected(done.error());
    if (reading.failed) return std::unexpected(c.last_error());
    return std::move(reading.view);
}

// Source names here come from C strings and cannot hold a zero byte, so an id with one inside
// could not match a source name.
bool valid_uid(const std::string& uid) { return uid.find('\0') == std::string::npos; }

// The source a device id names on the server `c` reached; none when no
// source answers to it.
std::expected<std::optional<SourceFacts>, std::string> look_up(Connection& c, const std::string& uid) {
    auto view = read_view(c);
    if (!view) {
        return std::unexpected(
            fmt::format("The sound server could not look up the device ({}).", view.error()));
    }
    const auto* found = resolve(*view, uid);
    if (!found) return std::nullopt;
    // Returned as a copy, because `found` points into `view`, which ends with this function.
    return *found;
}

}  // namespace

SystemDefaultInput::SystemDefaultInput(std::optional<std::string> server) : server_(std::move(server)) {}

Lookup SystemDefaultInput::current() {
    Connection c(server_);
    auto view = read_view(c);
    if (!view) {
        return std::unexpected(
            fmt::format("The sound server could not name the default input ({}).", view.error()));
    }
    if (!view->default_source) return std::nullopt;
    for (const auto& s : view->sources) {
        // The default's name is looked up in the list for its description and id. If no source has
        // that name, the result is no default rather than an error.
        if (s.name == *view->default_source) return describe(s);
    }
    return std::nullopt;
}

Lookup SystemDefaultInput::find(const std::string& uid) {
    if (!valid_uid(uid)) return std::unexpected(std::string("The device id is not valid."));
    Connection c(server_);
    const auto found = look_up(c, uid);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::nullopt;
    return describe(**found);
}

std::expected<void, std::string> SystemDefaultInput::set(const std::string& uid) {
    if (!valid_uid(uid)) return std::unexpected(std::string("The device id is not valid."));
    Connection c(server_);
    const auto found = look_up(c, uid);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(std::string("the device is not connected"));

    // Filled by the callback during run_until() below. `done` tells that the server answered and
    // `ok` what it answered, so a refusal is not mistaken for silence.
    struct Outcome {
        bool done = false;
        bool ok = false;
    } outcome;
    pa_operation* op = pa_context_set_default_source(
        c.context(), (*found)->name.c_str(),
        [](pa_context*, int success, void* user) {
            auto* o = static_cast<Outcome*>(user);
            o->done = true;
            o->ok = success != 0;
        },
        &outcome);
    if (!op) return std::unexpected(fmt::format("Sound server error: {}", c.last_error()));
    pa_operation_unref(op);
    if (auto done = c.run_until([&] { return outcome.done; }); !done) {
        return std::unexpected(fmt::format("Sound server error: {}", done.error()));
    }
    if (!outcome.ok) return std::unexpected(fmt::format("Sound server error: {}", c.last_error()));
    return {};
}

}  // namespace defaultinput
