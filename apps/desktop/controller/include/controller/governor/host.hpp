// What the governor needs around it: the engine it starts and stops
// (EngineHost) and the preferences it reads and writes (PrefsStore). The
// application adapts the controller and the shell's preferences store to
// them; tests use fakes.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "controller/status/processing_state.hpp"

namespace governor {

// Why a start was asked for. User skips the automatic-start checks.
enum class StartReason : std::uint8_t { Startup = 0, Call = 1, User = 2 };

// The engine state bytes engine_state() answers.
inline constexpr std::uint8_t kEngineStopped = 0;
inline constexpr std::uint8_t kEngineStarting = 1;
inline constexpr std::uint8_t kEngineRunning = 2;
inline constexpr std::uint8_t kEngineFailed = 3;

using Outcome = std::expected<void, std::string>;

// Every operation may block; the governor never calls one with its lock held.
class EngineHost {
public:
    virtual ~EngineHost() = default;
    virtual std::uint8_t engine_state() = 0;
    virtual Outcome start(StartReason reason) = 0;
    virtual Outcome stop() = 0;
    // The quality preference changed (called by the commands and the HUD,
    // never by the governor thread).
    virtual void quality_changed(processing::Quality old_quality, processing::Quality new_quality) = 0;
    // Delivers a new info; called in the order the infos were taken, so it
    // must not call Governor::publish itself.
    virtual void publish(const processing::ProcessingInfo& info) = 0;
};

// The preferences the governor uses. The getters are called with the
// governor's lock held, so an implementation must never call into the
// governor while it holds a lock of its own.
class PrefsStore {
public:
    virtual ~PrefsStore() = default;
    virtual processing::ProcessingMode processing_mode() const = 0;
    // The last mode that was not Off.
    virtual processing::ProcessingMode last_on_mode() const = 0;
    virtual processing::Quality quality() const = 0;
    virtual std::string shortcut() const = 0;
    // Stores the mode (and, unless it is Off, the last "on" mode) and saves;
    // a failed save answers "Could not save the preferences: {}".
    virtual Outcome set_processing_mode(processing::ProcessingMode mode) = 0;
    // The automatic-start note; never saved.
    virtual void set_note(std::optional<std::string> note) = 0;
};

}  // namespace governor
