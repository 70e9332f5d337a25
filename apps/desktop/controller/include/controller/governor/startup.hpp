// The shell's start-up steps as the governor's launch and its controller host
// use them: choosing a default output, the automatic-start checks and the
// automatic start itself. The shell implements them over its controller and
// preferences; tests use fakes.
#pragma once
#include <expected>
#include <string>

#include "controller/governor/host.hpp"

namespace governor {

class StartupSteps {
public:
    virtual ~StartupSteps() = default;
    // Chooses and stores an output device when the settings name none;
    // answers whether it stored one, or the listing's or the update's error.
    virtual std::expected<bool, std::string> ensure_default_output() = 0;
    // Success when processing may start without the user asking; otherwise
    // the refusal sentence.
    virtual Outcome check_auto_start() = 0;
    // Starts processing subject to the automatic-start preference and checks,
    // keeping its own note.
    virtual void run_auto_start() = 0;
};

}  // namespace governor
