// The application's EngineHost: the governor's starts and stops go to the
// controller, with the shell's start-up steps around them, and its infos
// become the controller's processing state. With a sink primer, the virtual
// microphone's sink is kept ready for a call's first words while the mode
// is automatic.
#pragma once
#include <memory>

#include "controller/core/controller.hpp"
#include "controller/devices/sink_primer.hpp"
#include "controller/governor/host.hpp"
#include "controller/governor/startup.hpp"

namespace governor {

class ControllerHost final : public EngineHost {
public:
    ControllerHost(std::shared_ptr<controller::Controller> controller, std::shared_ptr<StartupSteps> steps,
                   std::shared_ptr<primer::SinkPrimer> primer = nullptr);

    std::uint8_t engine_state() override;
    // Chooses a default output (its failure ignored), runs the
    // automatic-start checks unless the user asked, starts without a room and
    // sends the application state, also after a failed start.
    Outcome start(StartReason reason) override;
    // Stops (the session summary is dropped) and sends the application state.
    Outcome stop() override;
    // Stores the new quality for the next start; a running or starting engine
    // is restarted with it once.
    void quality_changed(processing::Quality old_quality, processing::Quality new_quality) override;
    void publish(const processing::ProcessingInfo& info) override;

private:
    void send_app_state();

    const std::shared_ptr<controller::Controller> controller_;
    const std::shared_ptr<StartupSteps> steps_;
    const std::shared_ptr<primer::SinkPrimer> primer_;
};

}  // namespace governor
