// Bulk echo delay: by how many milliseconds the microphone lags the
// reference, from a slowly forgetting cross-correlation of both signals at
// 4 kHz. Owned and fed by one thread; push() allocates nothing.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "echo_cancellation/error.hpp"

namespace echo_cancellation::delay {

struct DelayEstimate {
    bool found = false;
    float delay_ms = 0.0f;    // 4 kHz lag, refined, divided by 4
    float confidence = 0.0f;  // chosen peak / geometric mean of the energies, ≥ 0
    float peak_ratio = 0.0f;  // largest correlation / its root mean square
};

class DelayEstimator {
public:
    // A rate that is 0, above 192000 or not a multiple of 4000 is refused
    // first; then a maximum delay outside 1 ..= 1000 ms.
    static std::expected<DelayEstimator, error::Error> create(std::uint32_t sample_rate,
                                                              std::uint32_t max_delay_ms);

    // Consumes the common length of both slices, sample by sample together.
    void push(std::span<const float> mic, std::span<const float> reference);
    const DelayEstimate& estimate() const { return published_; }

    // Clears everything that follows the signals; the last published delay,
    // confidence and peak ratio stay (they are not used while not found).
    void reset();

    std::size_t max_lag() const { return max_lag_; }

private:
    DelayEstimator(std::uint32_t sample_rate, std::uint32_t max_delay_ms);
    void process_chunk();

    static constexpr std::size_t kChunk = 400;  // 4 kHz samples per chunk (100 ms)

    bool tracking_ = false;
    std::size_t tracked_lag_ = 0;
    std::size_t factor_;
    std::size_t max_lag_;             // L
    std::vector<float> ref_history_;  // L + 402
    std::vector<float> new_mic_;      // room for 402
    std::size_t new_count_ = 0;       // 4 kHz samples of the current chunk
    std::vector<float> correlation_;  // L + 1
    DelayEstimate published_;
    std::size_t phase_ = 0;
    std::uint64_t seen_ = 0;
    float mic_sum_ = 0.0f, ref_sum_ = 0.0f;
    float prev_mic_ = 0.0f, prev_ref_ = 0.0f;
    float mic_energy_ = 0.0f, ref_energy_ = 0.0f;
    std::uint32_t misses_ = 0;
};

}  // namespace echo_cancellation::delay
