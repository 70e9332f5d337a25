/*
 * Stops the governor and controller on quit without letting a hung stop hold the exit past a
 * limit. The targets are closures that share ownership of the live objects. Settings are flushed
 * first on the calling thread, outside the time limit, so they are written even when the stops
 * never finish.
 */
#include "shell/shutdown.hpp"

#include <cstdio>

#include "controller/core/controller.hpp"
#include "controller/devices/bounded.hpp"
#include "controller/governor/governor.hpp"

namespace bounded_shutdown {

Targets targets(std::shared_ptr<governor::Governor> governor,
                std::shared_ptr<controller::Controller> controller) {
    Targets out;
    if (governor) out.stop_governor = [governor] { governor->shutdown(); };
    if (controller) {
        out.flush_settings = [controller] { controller->saver().flush(); };
        out.stop_controller = [controller] { controller->shutdown(); };
    }
    return out;
}

bool shutdown_bounded(const Targets& targets, std::chrono::milliseconds limit) {
    if (!targets.stop_governor && !targets.stop_controller) return true;
    if (targets.flush_settings) targets.flush_settings();
    // The helper holds its own copy of the targets, because after a timeout it may still be
    // running when this function has returned.
    const bool done = devices::run_with_timeout("vlmx-shutdown", limit, [targets] {
        if (targets.stop_governor) targets.stop_governor();
        if (targets.stop_controller) targets.stop_controller();
    });
    if (!done) {
        std::fputs((std::string(kGaveUp) + "\n").c_str(), stderr);
        std::fflush(stderr);
    }
    return done;
}

}  // namespace bounded_shutdown
