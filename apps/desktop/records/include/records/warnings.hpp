// The two warnings the controller keeps, and the payloads of their events
// ("mic-level-warning", "call-app-problem").
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace api {

enum class MicLevel : std::uint8_t { None = 0, Quiet = 1, Loud = 2 };
enum class CallAppProblem : std::uint8_t { None = 0, WrongOutput = 1, Silent = 2 };

std::string_view to_text(MicLevel level);
std::string_view to_text(CallAppProblem problem);

struct MicLevelEvent {
    MicLevel warning = MicLevel::None;
    std::string to_json() const;
};

struct CallAppEvent {
    CallAppProblem problem = CallAppProblem::None;
    std::string to_json() const;
};

}  // namespace api
