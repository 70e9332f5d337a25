// What every libpulse client of the program shares, whichever main loop it
// runs on (a pa_threaded_mainloop of its own, or a plain pa_mainloop that the
// calling thread drives): a context that connects without starting a server
// and reports its state and the server's events, its teardown, the
// subscription to those events, and the one-shot timer behind every time
// limit and every retry. Each call is made on the loop's thread, or with a
// threaded loop's lock held.
#pragma once
#include <pulse/pulseaudio.h>

#include <optional>
#include <string>

namespace audio_io::pulse_client {

// Makes a context named `name` (with `properties` when given) on `api`, with
// both callbacks on `user` (either may be null), and starts connecting to
// `server` (the default server when empty). False when the context could not
// be made or the connection could not start; `context` then holds what was
// made, so that its error can be read, and is for drop().
bool connect(pa_mainloop_api* api, pa_context*& context, const char* name,
             const std::optional<std::string>& server, pa_context_notify_cb_t on_state,
             pa_context_subscribe_cb_t on_event, void* user, pa_proplist* properties = nullptr);

// Takes the callbacks off the context, disconnects and releases it.
void drop(pa_context*& context);

// Asks a ready context for the events of `mask`; `done` hears whether the
// server agreed. False when the request could not be sent.
bool subscribe(pa_context* context, pa_subscription_mask_t mask, pa_context_success_cb_t done, void* user);

// A timer that calls `fire` on `user` once, `delay` from now; free it with
// the api's time_free (also after it fired) unless `fire` did.
pa_time_event* start_timer(pa_mainloop_api* api, pa_usec_t delay, pa_time_event_cb_t fire, void* user);

// Arms `timer` as start_timer does; a timer already armed is left as it is.
void arm_retry(pa_mainloop_api* api, pa_time_event*& timer, pa_usec_t delay, pa_time_event_cb_t fire,
               void* user);

// Frees an armed timer without calling it.
void cancel_retry(pa_mainloop_api* api, pa_time_event*& timer);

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

}  // namespace audio_io::pulse_client
