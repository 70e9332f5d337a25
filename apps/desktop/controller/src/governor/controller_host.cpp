/*
 * Carries out engine starts, stops and quality changes on the controller and passes processing
 * info on to it and to the primer. The app state is sent after each start or stop attempt, before
 * an error is returned, so listeners learn of failures too.
 */
#include "controller/governor/controller_host.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace governor {

ControllerHost::ControllerHost(std::shared_ptr<controller::Controller> controller,
                               std::shared_ptr<StartupSteps> steps,
                               std::shared_ptr<primer::SinkPrimer> primer)
    : controller_(std::move(controller)), steps_(std::move(steps)), primer_(std::move(primer)) {}

std::uint8_t ControllerHost::engine_state() {
    return static_cast<std::uint8_t>(controller_->app_state().engine);
}

void ControllerHost::send_app_state() { controller_->sink()->app_state(controller_->app_state()); }

Outcome ControllerHost::start(StartReason reason) {
    (void)steps_->ensure_default_output();
    // A start the user asked for skips this check. A refused start returns before the engine is
    // touched and sends no state.
    if (reason != StartReason::User) {
        if (auto allowed = steps_->check_auto_start(); !allowed) return allowed;
    }
    auto started = controller_->start_with(std::nullopt);
    send_app_state();
    if (!started) return std::unexpected(started.error());
    return {};
}

Outcome ControllerHost::stop() {
    auto stopped = controller_->stop_impl(true);
    send_app_state();
    if (!stopped) return std::unexpected(stopped.error());
    return {};
}

void ControllerHost::quality_changed(processing::Quality old_quality, processing::Quality new_quality) {
    // Set before the early returns, so a stopped engine's controller is told as well.
    controller_->set_quality(new_quality);
    if (old_quality == new_quality) return;
    const std::uint8_t state = engine_state();
    if (state != kEngineStarting && state != kEngineRunning) return;
    (void)controller_->stop_impl(true);
    // There is no caller to return this error to, so it goes to stderr, and the state sent below
    // shows where the engine ended up.
    if (auto started = controller_->start_with(std::nullopt); !started) {
        std::fputs(fmt::format("could not restart with the new quality: {}\n", started.error()).c_str(),
                   stderr);
    }
    send_app_state();
}

void ControllerHost::publish(const processing::ProcessingInfo& info) {
    controller_->set_processing_info(info);
    // The primer is optional, and is active in Automatic mode alone.
    if (primer_) primer_->set_active(info.mode == processing::ProcessingMode::Automatic);
}

}  // namespace governor
