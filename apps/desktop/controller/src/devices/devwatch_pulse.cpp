/*
 * Watches the sound server for device changes and calls on_change for them. A threaded main loop
 * owns the connection: once the context is ready it subscribes to events, and a successful
 * subscription settles the wait in start(). If the connection drops later, a timer starts a new
 * one, and its success is reported as a change too. Calls from outside take the loop's lock before
 * touching the context or the counter, while the first outcome has a mutex of its own.
 */
#include "controller/devices/devwatch_pulse.hpp"

#include <pulse/pulseaudio.h>

#include <condition_variable>
#include <mutex>

#include "audio_io/pulse_client.hpp"

namespace devwatch {

namespace pulse_client = audio_io::pulse_client;

namespace {
// One second, in microseconds.
constexpr pa_usec_t RECONNECT_DELAY_US = 1'000'000;
}

// Everything below runs on the mainloop thread or with its lock held.
struct PulseListener::State {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_time_event* retry = nullptr;
    std::function<void()> on_change;
    std::optional<std::string> server;
    // Successful subscriptions so far, the first included: after one lost and regained connection
    // it is 2.
    unsigned connections = 0;
    bool stopping = false;

    // The first connection, which start() waits for.
    enum class First { Pending, Ready, Failed };
    // Separate from the loop's lock, because start() sleeps on it while the loop thread must stay
    // free to run the callbacks that settle the outcome.
    std::mutex first_mutex;
    std::condition_variable first_done;
    First first = First::Pending;
    std::string first_error;

    bool first_pending() {
        std::lock_guard lock(first_mutex);
        return first == First::Pending;
    }
    void settle_first(First outcome, std::string error = {}) {
        {
            std::lock_guard lock(first_mutex);
            // Only the first outcome counts. Later calls change nothing, so start() cannot see
            // Ready turn into Failed.
            if (first != First::Pending) return;
            first = outcome;
            first_error = std::move(error);
        }
        first_done.notify_all();
    }

    // Called from libpulse's C callbacks, which an exception must not pass through, so anything
    // on_change throws is swallowed here.
    void changed() noexcept {
        try {
            if (on_change) on_change();
        } catch (...) {
        }
    }

    bool connect() {
        return pulse_client::connect(pa_threaded_mainloop_get_api(loop), context, "Vellumix device watch",
                                     server, &State::on_state, &State::on_event, this);
    }

    void drop_context() { pulse_client::drop(context); }

    void schedule_reconnect() {
        // Once the destructor has set `stopping`, no new timer may be armed, since the loop is
        // about to be freed.
        if (stopping) return;
        pulse_client::arm_retry(pa_threaded_mainloop_get_api(loop), retry, RECONNECT_DELAY_US,
                                &pulse_client::reconnect_when_due<State>, this);
    }

    // The old context goes first, as connect() fills the same field. A connection that cannot even
    // be started is tried again after the delay.
    void reconnect() {
        drop_context();
        if (!connect()) schedule_reconnect();
    }

    static void on_state(pa_context* c, void* self) noexcept {
        auto* st = static_cast<State*>(self);
        switch (pa_context_get_state(c)) {
            case PA_CONTEXT_READY: {
                // The server bit is included because a change of the default device arrives as a
                // server event, not as a sink or source event.
                const auto mask = static_cast<pa_subscription_mask_t>(
                    PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER);
                if (!pulse_client::subscribe(c, mask, &State::on_subscribed, st))
                    st->settle_first(First::Failed, pa_strerror(pa_context_errno(c)));
                break;
            }
            case PA_CONTEXT_FAILED:
            case PA_CONTEXT_TERMINATED:
                // A failure before the first success is not retried: start() returns the error and
                // destroys the listener. After that, losing the server is expected and leads to a
                // reconnect through the timer, outside this callback.
                if (st->first_pending()) {
                    st->settle_first(First::Failed, pa_strerror(pa_context_errno(c)));
                } else {
                    st->schedule_reconnect();
                }
                break;
            default:
                break;
        }
    }

    static void on_subscribed(pa_context* c, int success, void* self) noexcept {
        auto* st = static_cast<State*>(self);
        if (!success) {
            if (st->first_pending()) {
                st->settle_first(First::Failed, pa_strerror(pa_context_errno(c)));
            } else {
                st->schedule_reconnect();
            }
            return;
        }
        // Ready is settled here and not when the context connects, so when start() succeeds,
        // events are already subscribed.
        ++st->connections;
        if (st->first_pending()) {
            st->settle_first(First::Ready);
        } else {
            // The server came back: its devices may differ from before.
            st->changed();
        }
    }

    static void on_event(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* self) noexcept {
        static_cast<State*>(self)->changed();
    }
};

PulseListener::PulseListener(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::expected<std::unique_ptr<PulseListener>, std::string> PulseListener::start(
    std::function<void()> on_change, std::optional<std::string> server, std::chrono::milliseconds timeout) {
    auto state = std::make_unique<State>();
    state->on_change = std::move(on_change);
    state->server = std::move(server);
    state->loop = pa_threaded_mainloop_new();
    if (!state->loop) return std::unexpected(std::string("could not create the PulseAudio main loop"));
    pa_threaded_mainloop_set_name(state->loop, "vlmx-devwatch");
    // From here on the listener object owns the loop and ends it on failure.
    std::unique_ptr<PulseListener> listener(new PulseListener(std::move(state)));
    State& st = *listener->state_;

    pa_threaded_mainloop_lock(st.loop);
    // The connection is begun before the loop thread exists. Its callbacks start running once the
    // thread is started below.
    const bool connecting = st.connect();
    if (!connecting) {
        st.settle_first(State::First::Failed, st.context ? pa_strerror(pa_context_errno(st.context))
                                                         : "could not create a context");
    }
    pa_threaded_mainloop_unlock(st.loop);
    if (connecting && pa_threaded_mainloop_start(st.loop) < 0) {
        st.settle_first(State::First::Failed, "could not start the PulseAudio main loop");
    }

    std::unique_lock lock(st.first_mutex);
    // The predicate covers an outcome settled before the wait began. If time runs out, `first` is
    // still Pending and the general message is used.
    st.first_done.wait_for(lock, timeout, [&] { return st.first != State::First::Pending; });
    if (st.first == State::First::Ready) return listener;
    const std::string error =
        st.first == State::First::Failed ? st.first_error : "no answer from the sound server";
    // Released before the listener is destroyed on return. Its destructor waits for the loop
    // thread, which may itself be waiting for this mutex in a callback.
    lock.unlock();
    return std::unexpected(error);
}

PulseListener::~PulseListener() {
    if (!state_ || !state_->loop) return;
    pa_threaded_mainloop_lock(state_->loop);
    // Set under the lock and before the context is dropped, so a callback that follows cannot
    // schedule another connection.
    state_->stopping = true;
    pulse_client::cancel_retry(pa_threaded_mainloop_get_api(state_->loop), state_->retry);
    state_->drop_context();
    // The lock must be released before stopping, because stop waits for the loop thread and that
    // thread needs the lock to finish.
    pa_threaded_mainloop_unlock(state_->loop);
    pa_threaded_mainloop_stop(state_->loop);
    pa_threaded_mainloop_free(state_->loop);
}

// Not to be called from on_change: that runs on the loop thread, where libpulse does not allow
// taking this lock.
unsigned PulseListener::connections() const {
    pa_threaded_mainloop_lock(state_->loop);
    const unsigned count = state_->connections;
    pa_threaded_mainloop_unlock(state_->loop);
    return count;
}

}  // namespace devwatch
