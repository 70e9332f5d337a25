// Shared gates of the ERL and ERLE estimators.
#pragma once

namespace echowell_aec3::erle_constants {

// Render power per bin below which a bin counts as low-render.
inline constexpr float kX2BandEnergyThreshold = 44015068.0f;
inline constexpr int kBlocksToAccumulate = 6;
inline constexpr std::size_t kStartupBlocks = 500;

}  // namespace echowell_aec3::erle_constants
