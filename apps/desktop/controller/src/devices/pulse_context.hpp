// The pieces of a libpulse client that the watchers on the sound server share:
// a context on a threaded main loop that reports its state and the server's
// events, and the one-shot timer that brings it back after the server went
// away. Every call is made on the main loop's thread or with its lock held.
#pragma once

#include <pulse/pulseaudio.h>

#include <optional>
#include <string>

namespace pulse_context {

// Makes a context named `name` with both callbacks on `user` and starts
// connecting to `server` (the default server when empty). False when the
// context could not be made or the connection could not start; `context`
// then holds what was made, so that its error can be read.
bool connect(pa_threaded_mainloop* loop, pa_context*& context, const char* name,
             const std::optional<std::string>& server, pa_context_notify_cb_t on_state,
             pa_context_subscribe_cb_t on_event, void* user);

// Takes the callbacks off the context, disconnects and releases it.
void drop(pa_context*& context);

// Arms `timer` to call `fire` on `user` after `delay`; a timer already armed
// is left as it is.
void arm_retry(pa_threaded_mainloop* loop, pa_time_event*& timer, pa_usec_t delay, pa_time_event_cb_t fire,
               void* user);

// Frees an armed timer without calling it.
void cancel_retry(pa_threaded_mainloop* loop, pa_time_event*& timer);

// The `fire` of arm_retry for a client whose state `State` has the armed
// timer as `retry`, a `stopping` flag and a `reconnect()`: frees the timer
// and, unless the client is stopping, connects again.
template <typename State>
void reconnect_when_due(pa_mainloop_api* api, pa_time_event* event, const timeval*, void* self) noexcept {
    auto* st = static_cast<State*>(self);
    api->time_free(event);
    st->retry = nullptr;
    if (st->stopping) return;
    st->reconnect();
}

}  // namespace pulse_context
