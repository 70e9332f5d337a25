/*
 * Runs a PulseAudio context on its own mainloop thread and lets control threads wait, with the
 * mainloop lock held, for what callbacks on that thread change. Opening starts the loop, connects,
 * waits for the context to settle and then subscribes to sink and source events. Waiting goes
 * through wait_until, on which finish and the thread promotion are built. Context failures and
 * device removals reach the registered listeners from the mainloop thread.
 */
#include "connection.hpp"

#include <fmt/format.h>
#include <algorithm>

#include <vlmx/contract.hpp>

#include "audio_io/pulse_client.hpp"
#include "audio_io/realtime.hpp"

namespace audio_io::pulse {
namespace {

// Lives on the stack of wait_until, so its time event must be freed before that method returns.
struct Timer {
    pa_threaded_mainloop* loop;
    bool fired = false;
};

void on_timer(pa_mainloop_api*, pa_time_event*, const timeval*, void* user) {
    auto* timer = static_cast<Timer*>(user);
    timer->fired = true;
    pa_threaded_mainloop_signal(timer->loop, 0);
}

}  // namespace

std::expected<std::shared_ptr<Connection>, std::string> Connection::open(std::chrono::milliseconds timeout) {
    std::shared_ptr<Connection> c(new Connection());
    c->loop_ = pa_threaded_mainloop_new();
    if (c->loop_ == nullptr) return std::unexpected(std::string("could not create the PulseAudio main loop"));
    pa_threaded_mainloop_set_name(c->loop_, "vlmx-pulse");
    if (pa_threaded_mainloop_start(c->loop_) < 0) {
        return std::unexpected(std::string("could not start the PulseAudio main loop"));
    }
    // Declared after `c`, so an early return releases the lock before the destructor runs, which
    // takes the lock itself and has to stop the loop unlocked.
    Lock lock(*c);
    if (!pulse_client::connect(pa_threaded_mainloop_get_api(c->loop_), c->context_, "Vellumix", std::nullopt,
                               &Connection::on_state, &Connection::on_event, c.get())) {
        // error_text reads the error from the context, so a missing context gets a text of its
        // own.
        if (c->context_ == nullptr)
            return std::unexpected(std::string("could not create a PulseAudio context"));
        return std::unexpected(
            fmt::format("could not connect to the PulseAudio server: {}", c->error_text()));
    }
    // The states between connecting and ready count as good, so the wait goes on through them and
    // ends at READY or at a failure.
    const bool settled = c->wait_until(
        [&] {
            const auto state = pa_context_get_state(c->context_);
            return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        },
        timeout);
    if (!settled) {
        return std::unexpected(fmt::format(
            "could not connect to the PulseAudio server: no answer within {} ms", timeout.count()));
    }
    if (pa_context_get_state(c->context_) != PA_CONTEXT_READY) {
        return std::unexpected(
            fmt::format("could not connect to the PulseAudio server: {}", c->error_text()));
    }
    const auto mask =
        static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE);
    // Without this subscription the server sends no removal events and on_event would stay silent.
    if (!c->finish(pa_context_subscribe(c->context_, mask, nullptr, nullptr), timeout)) {
        return std::unexpected(fmt::format("could not subscribe to PulseAudio events: {}", c->error_text()));
    }
    return c;
}

Connection::~Connection() {
    if (loop_ == nullptr) return;
    // Stopping the loop joins its thread, which that thread cannot do to itself.
    VLMX_CHECK(!pa_threaded_mainloop_in_thread(loop_),
               "a PulseAudio connection was dropped on its own main loop");
    pa_threaded_mainloop_lock(loop_);
    pulse_client::drop(context_);
    // Unlocked before the stop, since the loop thread needs the lock to finish its iteration and
    // exit.
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
}

// The wait gives up the lock while it sleeps, so callbacks can run and change what `done` looks
// at. Any signal wakes it, also one meant for something else, hence the loop. The last done() lets
// a condition that came true together with the timer still count as success.
bool Connection::wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    if (done()) return true;
    Timer timer{loop_};
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    pa_time_event* event = pulse_client::start_timer(
        api, static_cast<pa_usec_t>(limit.count()) * PA_USEC_PER_MSEC, &on_timer, &timer);
    while (!done() && !timer.fired) pa_threaded_mainloop_wait(loop_);
    api->time_free(event);
    return done();
}

// Takes over the caller's reference to `op`. A null `op` means the request could not be issued and
// counts as failure.
bool Connection::finish(pa_operation* op, std::chrono::milliseconds limit) {
    if (op == nullptr) return false;
    // Operations without a result callback would otherwise finish unnoticed.
    pa_operation_set_state_callback(
        op,
        [](pa_operation*, void* loop) {
            pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
        },
        loop_);
    const bool done = wait_until([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, limit);
    // A cancelled operation no longer calls back, so callers may pass pointers to their own stack
    // variables as user data. Its state is then not DONE, and the answer is false.
    if (!done) pa_operation_cancel(op);
    const bool ok = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_set_state_callback(op, nullptr, nullptr);
    pa_operation_unref(op);
    return ok;
}

bool Connection::ready() const { return pa_context_get_state(context_) == PA_CONTEXT_READY; }

std::string Connection::error_text() const {
    const int code = pa_context_errno(context_);
    return code == 0 ? std::string("unknown error") : std::string(pa_strerror(code));
}

void Connection::promote_loop_thread() {
    if (promoted_) return;
    // Set before the attempt, so that a failed one is not repeated for the next stream.
    promoted_ = true;
    struct Promotion {
        pa_threaded_mainloop* loop;
        bool done = false;
    } promotion{loop_};
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    // The deferred event makes the lambda run on the mainloop thread instead of the calling one.
    pa_defer_event* event = api->defer_new(
        api,
        [](pa_mainloop_api* a, pa_defer_event* e, void* user) {
            // A defer event fires on each loop iteration until it is disabled.
            a->defer_enable(e, 0);
            auto* p = static_cast<Promotion*>(user);
            (void)realtime::promote_io_thread("vlmx-pulse");
            p->done = true;
            pa_threaded_mainloop_signal(p->loop, 0);
        },
        &promotion);
    if (event == nullptr) return;
    wait_until([&] { return promotion.done; }, std::chrono::milliseconds(1000));
    // Freed even after a time-out, because `promotion` is on this stack frame and a late run would
    // write to it.
    api->defer_free(event);
}

// Listeners are not owned: each must be removed before it is destroyed. A listener must not add or
// remove entries from inside a notification, as that would upset the loop over this vector.
void Connection::add_listener(LossListener* listener) { listeners_.push_back(listener); }

void Connection::remove_listener(LossListener* listener) { std::erase(listeners_, listener); }

void Connection::on_state(pa_context* c, void* user) noexcept {
    auto* self = static_cast<Connection*>(user);
    const auto state = pa_context_get_state(c);
    // `lost_` makes the listeners hear of a broken connection once, while the signal below goes
    // out on every change because open waits for it.
    if (!PA_CONTEXT_IS_GOOD(state) && !self->lost_) {
        self->lost_ = true;
        for (LossListener* l : self->listeners_) l->on_connection_lost();
    }
    pa_threaded_mainloop_signal(self->loop_, 0);
}

void Connection::on_event(pa_context*, pa_subscription_event_type_t type, std::uint32_t index,
                          void* user) noexcept {
    auto* self = static_cast<Connection*>(user);
    // `type` packs the kind of event and the kind of object into one value, so each is masked out
    // before comparing.
    if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_REMOVE) return;
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    if (facility != PA_SUBSCRIPTION_EVENT_SINK && facility != PA_SUBSCRIPTION_EVENT_SOURCE) return;
    // Sinks and sources are numbered separately: sink 3 and source 3 are different devices, so the
    // kind goes along with the index.
    for (LossListener* l : self->listeners_)
        l->on_device_removed(facility == PA_SUBSCRIPTION_EVENT_SINK, index);
}

}  // namespace audio_io::pulse
