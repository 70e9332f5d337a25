/*
 * Connects and drops a libpulse context, and arms and cancels its retry timer, for clients that
 * keep both pointers themselves. The pointers are passed by reference and null means none, so drop
 * and the timer calls can be repeated without a second effect.
 */
#include "devices/pulse_context.hpp"

namespace pulse_context {

bool connect(pa_threaded_mainloop* loop, pa_context*& context, const char* name,
             const std::optional<std::string>& server, pa_context_notify_cb_t on_state,
             pa_context_subscribe_cb_t on_event, void* user) {
    context = pa_context_new(pa_threaded_mainloop_get_api(loop), name);
    if (!context) return false;
    pa_context_set_state_callback(context, on_state, user);
    pa_context_set_subscribe_callback(context, on_event, user);
    // With NOAUTOSPAWN a missing server is not started by the library. Success here means only
    // that connecting has begun; whether it is ready is reported through on_state.
    return pa_context_connect(context, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >=
           0;
}

void drop(pa_context*& context) {
    if (!context) return;
    // The callbacks go first: disconnecting changes the context's state and would otherwise call
    // back into the client during teardown.
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_set_subscribe_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
    context = nullptr;
}

void arm_retry(pa_threaded_mainloop* loop, pa_time_event*& timer, pa_usec_t delay, pa_time_event_cb_t fire,
               void* user) {
    if (timer) return;
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
    timeval when{};
    // time_new takes a point in time, not a delay, so the delay is added to the current time.
    pa_gettimeofday(&when);
    pa_timeval_add(&when, delay);
    timer = api->time_new(api, &when, fire, user);
}

void cancel_retry(pa_threaded_mainloop* loop, pa_time_event*& timer) {
    if (!timer) return;
    pa_threaded_mainloop_get_api(loop)->time_free(timer);
    timer = nullptr;
}

}  // namespace pulse_context
