/*
 * Watches a PulseAudio server to tell whether someone is reading from the virtual microphone. A
 * threaded mainloop connects, subscribes to changes and, after each one, lists sources and
 * recording streams together; the two lists give one answer, which is stored and pinged to the
 * watcher when it changes. Losing the server gives Unknown and arms a retry that connects afresh.
 * poll() just reads the stored answer, under a lock of its own, so it needs no mainloop lock.
 */
#include "controller/governor/readers_pulse.hpp"

#include <pulse/pulseaudio.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "audio_io/pulse_client.hpp"
#include "controller/governor/readers_rules.hpp"
#include "vlmx/own_process.hpp"

namespace readers {

namespace pulse_client = audio_io::pulse_client;

namespace {
// PulseAudio may leave these strings null, and building a std::string from null is undefined.
const char* text_or_empty(const char* text) { return text ? text : ""; }
}  // namespace

// Members above the answer lock are used on the mainloop thread, or with the
// mainloop lock held.
struct PulseReaders::State {
    PulseReadersOptions options;
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_time_event* retry = nullptr;
    // Set before teardown, so a loss seen from then on arms no new retry.
    bool stopping = false;
    unsigned connections = 0;
    // Set once a loss is reported, cleared by the next subscription: every
    // outage is told once, not at every retry.
    bool loss_reported = false;

    // The listing in flight; a change arriving meanwhile asks for another.
    pa_operation* sources_op = nullptr;
    pa_operation* streams_op = nullptr;
    // How many of the two lists are still to end; above 0 means a listing is in flight.
    int lists_left = 0;
    bool list_failed = false;
    bool list_again = false;
    std::vector<SourceRow> sources;
    std::vector<StreamRow> streams;
    // The source index behind the last answer. A new index counts as a change even if the answer
    // is the same.
    std::optional<std::uint32_t> bound;

    // What poll() answers.
    std::mutex answer_mutex;
    std::condition_variable answered;
    // False until the first publish; poll() waits on it, and the first answer is always pinged.
    bool settled = false;
    ReaderPoll answer = ReaderPoll::Unknown;

    std::mutex callback_mutex;
    std::shared_ptr<const WatchCallback> callback;

    // Copies the callback and calls it with the lock released, so the callback may itself call
    // watch(). Exceptions end here because the callers are C callbacks from the mainloop.
    void ping() noexcept {
        std::shared_ptr<const WatchCallback> current;
        {
            std::lock_guard lock(callback_mutex);
            current = callback;
        }
        if (!current || !*current) return;
        try {
            (*current)();
        } catch (...) {
        }
    }

    void publish(ReaderPoll next, std::optional<std::uint32_t> source) {
        bool changed = false;
        {
            std::lock_guard lock(answer_mutex);
            changed = !settled || answer != next || bound != source;
            answer = next;
            settled = true;
        }
        // Needs no answer lock, since poll() does not read it.
        bound = source;
        answered.notify_all();
        if (changed) ping();
    }

    bool connect() {
        return pulse_client::connect(pa_threaded_mainloop_get_api(loop), context, "Vellumix call detection",
                                     options.server, &State::on_state, &State::on_event, this);
    }

    void connect_or_retry() {
        if (!connect()) lost();
    }

    void cancel_listing() {
        for (pa_operation** op : {&sources_op, &streams_op}) {
            if (!*op) continue;
            // A cancelled operation makes no further callback, so list_done() will not run for it
            // and the counters must be reset by hand here.
            pa_operation_cancel(*op);
            pa_operation_unref(*op);
            *op = nullptr;
        }
        lists_left = 0;
        list_again = false;
    }

    void drop_context() {
        cancel_listing();
        pulse_client::drop(context);
    }

    // The server is gone (or never answered): Unknown until it is back.
    void lost() {
        // Both lists are dropped first, so no late row or list end can replace the Unknown
        // published next.
        cancel_listing();
        publish(ReaderPoll::Unknown, std::nullopt);
        if (stopping) return;
        report_loss();
        pulse_client::arm_retry(pa_threaded_mainloop_get_api(loop), retry,
                                static_cast<pa_usec_t>(options.reconnect_delay.count()) * PA_USEC_PER_MSEC,
                                &pulse_client::reconnect_when_due<State>, this);
    }

    void report_loss() {
        if (loss_reported) return;
        loss_reported = true;
        // Reads the error from the old context, which stays in place until reconnect() drops it.
        const char* reason = context ? pa_strerror(pa_context_errno(context)) : "could not create a context";
        std::fputs(
            fmt::format("call detection could not watch the sound server ({}); trying again every {} ms\n",
                        reason, options.reconnect_delay.count())
                .c_str(),
            stderr);
    }

    void reconnect() {
        drop_context();
        connect_or_retry();
    }

    void list() {
        if (lists_left > 0) {
            // Changes during a listing are merged: five events while one is running lead to a
            // single further listing.
            list_again = true;
            return;
        }
        sources.clear();
        streams.clear();
        list_failed = false;
        sources_op = pa_context_get_source_info_list(context, &State::on_source, this);
        streams_op = pa_context_get_source_output_info_list(context, &State::on_stream, this);
        // If just one request could be made, it is cancelled, as its rows alone cannot give an
        // answer.
        if (!sources_op || !streams_op) {
            cancel_listing();
            publish(ReaderPoll::Unknown, std::nullopt);
            return;
        }
        lists_left = 2;
    }

    // Runs once at the end of each list. The first call takes lists_left from 2 to 1 and returns;
    // the second reaches 0 and publishes, so an answer always rests on both lists.
    void list_done(bool failed) {
        if (failed) list_failed = true;
        if (--lists_left > 0) return;
        for (pa_operation** op : {&sources_op, &streams_op}) {
            pa_operation_unref(*op);
            *op = nullptr;
        }
        if (list_failed) {
            // With a list incomplete, an Idle answer could be wrong, so the result is Unknown.
            publish(ReaderPoll::Unknown, std::nullopt);
        } else {
            const auto source = find_virtual_mic(sources);
            publish(decide(source, streams), source);
        }
        if (list_again) {
            list_again = false;
            // Started after the operations are released and set to null, because list() stores new
            // ones in the same two fields.
            list();
        }
    }

    static void on_state(pa_context* c, void* self) noexcept {
        auto* st = static_cast<State*>(self);
        switch (pa_context_get_state(c)) {
            case PA_CONTEXT_READY: {
                const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE |
                                                                      PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT |
                                                                      PA_SUBSCRIPTION_MASK_SERVER);
                if (!pulse_client::subscribe(c, mask, &State::on_subscribed, st)) st->lost();
                break;
            }
            case PA_CONTEXT_FAILED:
            case PA_CONTEXT_TERMINATED:
                st->lost();
                break;
            default:
                break;
        }
    }

    static void on_subscribed(pa_context*, int success, void* self) noexcept {
        auto* st = static_cast<State*>(self);
        // A refused subscription is handled like a lost server, since changes would go unnoticed
        // without it.
        if (!success) return st->lost();
        ++st->connections;
        st->loss_reported = false;
        // Listing starts once the subscription is in place, so a change that comes after the lists
        // were taken still brings an event.
        st->list();
    }

    static void on_event(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* self) noexcept {
        // Which object changed does not matter: the event leads to a full new listing.
        static_cast<State*>(self)->list();
    }

    static void on_source(pa_context*, const pa_source_info* info, int eol, void* self) noexcept {
        auto* st = static_cast<State*>(self);
        // PulseAudio passes 0 with each row, a positive value at the end and a negative one on
        // failure; `info` is not valid in the last two cases.
        if (eol != 0) return st->list_done(eol < 0);
        try {
            st->sources.push_back(SourceRow{info->index, text_or_empty(info->name),
                                            text_or_empty(info->description),
                                            info->monitor_of_sink != PA_INVALID_INDEX});
        } catch (...) {
            // A row that could not be stored spoils the listing, and the exception must not pass
            // into the C library.
            st->list_failed = true;
        }
    }

    static void on_stream(pa_context*, const pa_source_output_info* info, int eol, void* self) noexcept {
        auto* st = static_cast<State*>(self);
        if (eol != 0) return st->list_done(eol < 0);
        try {
            // The property list and each entry in it may be missing; a missing entry counts as not
            // a peak stream and as an empty process id.
            const char* peaks = info->proplist ? pa_proplist_gets(info->proplist, "resample.peaks") : nullptr;
            const char* pid =
                info->proplist ? pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
            st->streams.push_back(StreamRow{
                info->source, info->corked != 0, text_or_empty(info->resample_method),
                peaks && std::string_view(peaks) == "true", vlmx::is_own_process(text_or_empty(pid))});
        } catch (...) {
            st->list_failed = true;
        }
    }
};

PulseReaders::PulseReaders(PulseReadersOptions options) : state_(std::make_unique<State>()) {
    State& st = *state_;
    st.options = std::move(options);
    st.loop = pa_threaded_mainloop_new();
    if (!st.loop) {
        // Settles the answer right away, so poll() does not wait for a mainloop that does not
        // exist.
        st.publish(ReaderPoll::Unknown, std::nullopt);
        return;
    }
    pa_threaded_mainloop_set_name(st.loop, "vlmx-readers");
    pa_threaded_mainloop_lock(st.loop);
    // The first attempt is set up before the thread starts, and its callbacks run once the
    // mainloop does.
    st.connect_or_retry();
    pa_threaded_mainloop_unlock(st.loop);
    if (pa_threaded_mainloop_start(st.loop) < 0) {
        pa_threaded_mainloop_lock(st.loop);
        // Undoes the setup and leaves `loop` null, which the destructor and connections() take to
        // mean there is nothing to lock or stop.
        st.stopping = true;
        pulse_client::cancel_retry(pa_threaded_mainloop_get_api(st.loop), st.retry);
        st.drop_context();
        pa_threaded_mainloop_unlock(st.loop);
        pa_threaded_mainloop_free(st.loop);
        st.loop = nullptr;
        st.publish(ReaderPoll::Unknown, std::nullopt);
    }
}

PulseReaders::~PulseReaders() {
    State& st = *state_;
    {
        std::lock_guard lock(st.callback_mutex);
        // Cleared first, so the Unknown or other answers published during teardown find no
        // callback to ping.
        st.callback.reset();
    }
    if (!st.loop) return;
    pa_threaded_mainloop_lock(st.loop);
    st.stopping = true;
    pulse_client::cancel_retry(pa_threaded_mainloop_get_api(st.loop), st.retry);
    st.drop_context();
    pa_threaded_mainloop_unlock(st.loop);
    // Stopping waits for the mainloop thread, which needs the lock to finish, so the lock has to
    // be released before this.
    pa_threaded_mainloop_stop(st.loop);
    pa_threaded_mainloop_free(st.loop);
}

void PulseReaders::watch(std::shared_ptr<const WatchCallback> callback) {
    std::lock_guard lock(state_->callback_mutex);
    state_->callback = std::move(callback);
}

ReaderPoll PulseReaders::poll() {
    State& st = *state_;
    std::unique_lock lock(st.answer_mutex);
    // Blocks just until the first answer, for at most `first_answer`. If that runs out, the
    // initial Unknown is returned; later calls read the stored answer at once.
    if (!st.settled) st.answered.wait_for(lock, st.options.first_answer, [&] { return st.settled; });
    return st.answer;
}

unsigned PulseReaders::connections() const {
    if (!state_->loop) return 0;
    pa_threaded_mainloop_lock(state_->loop);
    const unsigned count = state_->connections;
    pa_threaded_mainloop_unlock(state_->loop);
    return count;
}

}  // namespace readers
