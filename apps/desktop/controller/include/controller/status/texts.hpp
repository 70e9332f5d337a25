// The controller's wording of errors for the user.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "session/error.hpp"

namespace controller {

// "Could not start the audio engine: {}", with a hint about microphone
// access when the error sounds like a refused permission.
std::string start_error_text(std::string_view error);

// The status warning of a background layer the engine started without.
std::string left_out_warning(std::uint64_t index, std::string_view reason);

// The status warning of a take stopped because it could not be written.
std::string recording_stopped_warning(std::string_view error);

// The session layer's error as the user reads it; preset names are worded here.
std::string session_error_text(const session::error::SessionError& error);

inline constexpr std::string_view kAlreadyRunning = "The engine is already running.";
inline constexpr std::string_view kNotRunning = "The engine is not running.";
inline constexpr std::string_view kNoOutputDevice =
    "No output device selected. Choose an output device (normally Vellumix Output) before starting.";
inline constexpr std::string_view kRoomsUnavailable = "Rooms are not available in this version.";
// The answer to starts and changes after all app data was deleted.
inline constexpr std::string_view kDataDeleted = "All app data was deleted. Quit and reopen Vellumix.";

}  // namespace controller
