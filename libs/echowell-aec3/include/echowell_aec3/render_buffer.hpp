// The render rings of the render delay buffer and the echo remover's
// per-block view of them. The block ring is written forwards; the spectrum
// and FFT rings backwards, so that k blocks into the past lies k entries back
// from the block ring's read position but k entries forward in the others.
#pragma once
#include <cstddef>
#include <vector>

#include "echowell_aec3/aec3_common.hpp"
#include "echowell_aec3/block.hpp"

namespace echowell_aec3::render_buffer {

// Ring index arithmetic shared by every ring.
struct RingPositions {
    std::size_t size = 0;
    std::size_t read = 0;
    std::size_t write = 0;

    std::size_t offset(std::size_t index, long delta) const {
        const long n = static_cast<long>(size);
        return static_cast<std::size_t>(((static_cast<long>(index) + delta) % n + n) % n);
    }
    std::size_t next(std::size_t index) const { return index + 1 == size ? 0 : index + 1; }
    std::size_t previous(std::size_t index) const { return index == 0 ? size - 1 : index - 1; }
};

struct BlockBuffer {
    RingPositions pos;
    std::vector<block::Block> buffer;
};

struct SpectrumBuffer {
    RingPositions pos;
    std::vector<std::vector<PowerSpectrum>> buffer;  // entry x render channel
};

struct FftBuffer {
    RingPositions pos;
    std::vector<std::vector<FftData>> buffer;  // entry x render channel
};

class RenderBuffer {
public:
    RenderBuffer(const BlockBuffer& blocks, const SpectrumBuffer& spectra, const FftBuffer& ffts)
        : blocks_(&blocks), spectra_(&spectra), ffts_(&ffts) {}

    // The block `offset` entries from the read position (negative = past).
    const block::Block& block(long offset) const {
        return blocks_->buffer[blocks_->pos.offset(blocks_->pos.read, offset)];
    }
    // The power spectra `offset` entries from the read position (positive = past).
    const std::vector<PowerSpectrum>& spectrum(long offset) const {
        return spectra_->buffer[spectra_->pos.offset(spectra_->pos.read, offset)];
    }

    const BlockBuffer& block_buffer() const { return *blocks_; }
    const SpectrumBuffer& spectrum_buffer() const { return *spectra_; }
    const FftBuffer& fft_buffer() const { return *ffts_; }

    // Entries between the spectrum ring's write and read positions.
    std::size_t headroom() const {
        const auto& p = spectra_->pos;
        return (p.read + p.size - p.write) % p.size;
    }

    // Sums of the power spectra over n_short and n_long entries from the read
    // position into the past, over all render channels.
    void spectral_sums(std::size_t n_short, std::size_t n_long, PowerSpectrum& x2_short,
                       PowerSpectrum& x2_long) const;

private:
    const BlockBuffer* blocks_;
    const SpectrumBuffer* spectra_;
    const FftBuffer* ffts_;
};

}  // namespace echowell_aec3::render_buffer
