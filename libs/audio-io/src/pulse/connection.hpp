// One connection to the PulseAudio server (also pipewire-pulse): a
// pa_threaded_mainloop thread that runs every libpulse callback, and the
// context on it. It reports devices that disappear and a connection that
// breaks to the streams registered on it.
//
// Threads: open, the destructor and every method except those marked
// "mainloop thread" are for control threads. Hold a Lock around any libpulse
// call on the context. Never drop the last reference on the mainloop thread.
#pragma once
#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace audio_io::pulse {

// Told, on the mainloop thread, about the loss of what a stream runs on.
class LossListener {
public:
    virtual void on_device_removed(bool is_sink, std::uint32_t index) noexcept = 0;
    virtual void on_connection_lost() noexcept = 0;

protected:
    ~LossListener() = default;
};

class Connection {
public:
    // Connects without starting a server (no autospawn); the server address
    // comes from PULSE_SERVER or the client configuration. Fails with
    // libpulse's error text, or a time-out text after `timeout`.
    static std::expected<std::shared_ptr<Connection>, std::string> open(std::chrono::milliseconds timeout);

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Holds the mainloop lock (not on the mainloop thread itself).
    class Lock {
    public:
        explicit Lock(Connection& c) : loop_(c.loop_) { pa_threaded_mainloop_lock(loop_); }
        ~Lock() { pa_threaded_mainloop_unlock(loop_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* loop_;
    };

    pa_context* context() const { return context_; }
    pa_threaded_mainloop* mainloop() const { return loop_; }

    // With the lock held: waits until `done()` or `limit`; answers done().
    // Every libpulse callback of this layer signals the mainloop, so done()
    // is checked again after each.
    bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

    // With the lock held: waits for `op` to finish (or cancels it after
    // `limit`) and releases it; answers whether it finished.
    bool finish(pa_operation* op, std::chrono::milliseconds limit);

    // With the lock held: whether the context is still usable, and the text
    // of its last error.
    bool ready() const;
    std::string error_text() const;

    // With the lock held: gives the mainloop thread, which runs every
    // stream's data callbacks, real-time priority (once; a refusal is logged
    // and the thread runs on at normal priority).
    void promote_loop_thread();

    // With the lock held.
    void add_listener(LossListener* listener);
    void remove_listener(LossListener* listener);

private:
    Connection() = default;
    static void on_state(pa_context* c, void* self) noexcept;
    static void on_event(pa_context* c, pa_subscription_event_type_t type, std::uint32_t index,
                         void* self) noexcept;

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    bool lost_ = false;      // mainloop thread (or with the lock held)
    bool promoted_ = false;  // with the lock held
    std::vector<LossListener*> listeners_;
};

}  // namespace audio_io::pulse
