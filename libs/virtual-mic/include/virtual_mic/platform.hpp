// The platform byte that the virtual-microphone detection branches on.
#pragma once
#include <cstdint>

namespace virtual_mic {

enum class Platform : std::uint8_t { MacOs = 0, Windows = 1, Linux = 2 };

}  // namespace virtual_mic
