/*
 * Runs one capture on a worker thread and ties that thread's life to the returned object. The
 * worker picks the sound server interface, then stays in its run function, writing samples to the
 * ring and status to the shared block until the stop flag is set. The flags and the status are
 * held through shared pointers, so they outlive the object if its destructor has to detach the
 * thread.
 */
#include "system_audio_capture/capture.hpp"

#include <chrono>
#include <exception>
#include <variant>

#include "audio_io/host.hpp"
#include "audio_io/realtime.hpp"
#include "pipewire/run.hpp"
#include "pulse/run.hpp"
#include "vlmx/log.hpp"
#include "vlmx/thread_name.hpp"

namespace system_audio_capture {
namespace {

// Single processes are recorded where the PulseAudio interface can pick
// their streams out.
bool on_pipewire(const status::CaptureConfig& config) {
    if (std::holds_alternative<status::target::Processes>(config.target)) return false;
    const auto host = audio_io::host::open_host(audio_io::host::AudioHost::Auto);
    return host && host->kind() == audio_io::host::AudioHost::PipeWire;
}

}  // namespace

std::pair<std::unique_ptr<SystemAudioCapture>, ring::ReferenceReader> SystemAudioCapture::start(
    status::CaptureConfig config) {
    auto shared = std::make_shared<ring::Shared>();
    auto [sink, reader] = ring::new_ring(config.ring_capacity, shared);
    std::unique_ptr<SystemAudioCapture> capture(new SystemAudioCapture(shared));
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    try {
        capture->worker_.thread = std::thread([config = std::move(config), sink = std::move(sink), shared,
                                               stop, finished]() mutable {
            vlmx::set_current_thread_name("system-audio-capture");
            // The whole capture runs in this thread's main loop.
            (void)audio_io::realtime::promote_io_thread("system-audio-capture");
            try {
                // The choice is made on the worker, so start does not wait for the host to open
                // and an exception from it is caught below.
                if (on_pipewire(config)) {
                    pipewire::run(std::move(config), std::move(sink), shared, *stop);
                } else {
                    pulse::run(std::move(config), std::move(sink), shared, *stop);
                }
            } catch (const std::exception& e) {
                vlmx::log::error("system_audio_capture", "system audio capture thread failed: {}", e.what());
                // A normal return from either run function has already set Stopped; an exception
                // skips that step.
                shared->set_state(status::CaptureState::Stopped);
            }
            finished->store(true);
        });
    } catch (const std::system_error&) {
        // No thread: the status stays Starting with no message.
    }
    // Assigned even when no thread was created, because the destructor uses the stop flag before
    // it checks for a thread.
    capture->worker_.stop = std::move(stop);
    capture->worker_.finished = std::move(finished);
    return {std::move(capture), std::move(reader)};
}

SystemAudioCapture::~SystemAudioCapture() {
    worker_.stop->store(true);
    if (worker_.thread.joinable()) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!worker_.finished->load() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Joining only once finished is set bounds the wait: polling every 10 ms for up to 2 s,
        // instead of blocking on a worker stuck in a call.
        if (worker_.finished->load()) {
            worker_.thread.join();
        } else {
            vlmx::log::warn("system_audio_capture",
                            "system audio capture thread did not stop in time; detaching it");
            worker_.thread.detach();
        }
    }
    shared_->set_state(status::CaptureState::Stopped);
}

}  // namespace system_audio_capture
