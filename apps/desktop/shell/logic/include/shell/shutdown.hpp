// Stopping processing when the application quits or restarts, without ever
// letting a hung audio system keep the process alive: the governor, then the
// controller, on the bounded helper "vlmx-shutdown", waited for at most 5 s.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

namespace controller {
class Controller;
}
namespace governor {
class Governor;
}

namespace bounded_shutdown {

inline constexpr std::chrono::milliseconds kLimit{5000};
inline constexpr std::string_view kGaveUp = "the audio engine did not stop within 5 s; quitting anyway";

// What is stopped; an empty function is a service that is not there.
struct Targets {
    // Writes pending settings now; runs on the caller's thread first, so that
    // a helper that cannot start (or hangs) loses no edit.
    std::function<void()> flush_settings;
    std::function<void()> stop_governor;
    std::function<void()> stop_controller;
};

Targets targets(std::shared_ptr<governor::Governor> governor,
                std::shared_ptr<controller::Controller> controller);

// True when everything stopped in time (or nothing was there to stop);
// otherwise writes kGaveUp to standard error and answers false.
bool shutdown_bounded(const Targets& targets, std::chrono::milliseconds limit = kLimit);

}  // namespace bounded_shutdown
