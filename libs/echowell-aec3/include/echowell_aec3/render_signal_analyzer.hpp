// Watches the render spectrum for narrow-band content (a pure tone, say) that
// would make the adaptive filters adapt wrongly around it.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "echowell_aec3/config.hpp"
#include "echowell_aec3/render_buffer.hpp"

namespace echowell_aec3::render_signal_analyzer {

class RenderSignalAnalyzer {
public:
    explicit RenderSignalAnalyzer(const config::EchoCanceller3Config& config);

    // Once per capture block, with the filters' direct-path delay in blocks.
    void update(const render_buffer::RenderBuffer& render, std::optional<std::size_t> delay_blocks);

    bool poor_signal_excitation() const;
    // Entry k - 1 counts the consecutive blocks in which bin k was narrow.
    const std::array<std::uint64_t, 63>& narrow_band_counters() const { return counters_; }
    std::optional<std::size_t> narrow_peak_band() const { return narrow_peak_band_; }

private:
    std::array<std::uint64_t, 63> counters_{};
    std::optional<std::size_t> narrow_peak_band_;
    std::uint64_t narrow_peak_age_ = 0;
    std::uint64_t freeze_blocks_;
};

}  // namespace echowell_aec3::render_signal_analyzer
