/*
 * Sums render power per bin over all channels for two spans of blocks, both starting at the read
 * position.
 */
#include "echowell_aec3/render_buffer.hpp"

namespace echowell_aec3::render_buffer {

void RenderBuffer::spectral_sums(std::size_t n_short, std::size_t n_long, PowerSpectrum& x2_short,
                                 PowerSpectrum& x2_long) const {
    const auto& ring = *spectra_;
    x2_short.fill(0.0f);
    std::size_t p = ring.pos.read;
    for (std::size_t j = 0; j < n_short; ++j) {
        for (const auto& channel : ring.buffer[p]) {
            for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) x2_short[k] += channel[k];
        }
        p = ring.pos.next(p);
    }
    // The long sum continues from the short one and from the same p, so shared blocks are read
    // once; n_long at or below n_short yields equal sums.
    x2_long = x2_short;
    for (std::size_t j = n_short; j < n_long; ++j) {
        for (const auto& channel : ring.buffer[p]) {
            for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) x2_long[k] += channel[k];
        }
        p = ring.pos.next(p);
    }
}

}  // namespace echowell_aec3::render_buffer
