/*
 * Opens and tears down a PulseAudio context, requests event subscriptions and keeps one retry
 * timer on the caller's main loop. Outcomes arrive later through the caller's callbacks, so a true
 * result means only that a request was issued. The caller holds the context and timer pointers and
 * passes them by reference; null means nothing is held.
 */
#include "audio_io/pulse_client.hpp"

namespace audio_io::pulse_client {

bool connect(pa_mainloop_api* api, pa_context*& context, const char* name,
             const std::optional<std::string>& server, pa_context_notify_cb_t on_state,
             pa_context_subscribe_cb_t on_event, void* user, pa_proplist* properties) {
    context = properties ? pa_context_new_with_proplist(api, name, properties) : pa_context_new(api, name);
    if (!context) return false;
    pa_context_set_state_callback(context, on_state, user);
    pa_context_set_subscribe_callback(context, on_event, user);
    // The callbacks are set before this call so that no state change is missed. If it fails, the
    // context stays in the caller's pointer until drop() releases it.
    return pa_context_connect(context, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >=
           0;
}

void drop(pa_context*& context) {
    if (!context) return;
    // Disconnecting changes the context's state, so the callbacks are detached first to keep
    // teardown from calling back into the user object.
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_set_subscribe_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
    context = nullptr;
}

bool subscribe(pa_context* context, pa_subscription_mask_t mask, pa_context_success_cb_t done, void* user) {
    pa_operation* op = pa_context_subscribe(context, mask, done, user);
    if (!op) return false;
    pa_operation_unref(op);
    return true;
}

pa_time_event* start_timer(pa_mainloop_api* api, pa_usec_t delay, pa_time_event_cb_t fire, void* user) {
    timeval when{};
    pa_gettimeofday(&when);
    pa_timeval_add(&when, delay);
    return api->time_new(api, &when, fire, user);
}

void arm_retry(pa_mainloop_api* api, pa_time_event*& timer, pa_usec_t delay, pa_time_event_cb_t fire,
               void* user) {
    // An armed timer keeps its first deadline. One that has fired still counts as armed until the
    // pointer is cleared, as cancel_retry() does.
    if (timer) return;
    timer = start_timer(api, delay, fire, user);
}

void cancel_retry(pa_mainloop_api* api, pa_time_event*& timer) {
    if (!timer) return;
    api->time_free(timer);
    timer = nullptr;
}

}  // namespace audio_io::pulse_client
