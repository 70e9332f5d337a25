// The page-side bridge the shell injects into every page it serves.
#pragma once
#include <string_view>

namespace app {

inline constexpr std::string_view kMessageHandler = "vlmx";

std::string_view bridge_script();

}  // namespace app
