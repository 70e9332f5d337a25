// The setup guide's level measurement: hop by hop it gathers the peak, the
// energy and a speech verdict (with a 300 ms hang), and every fifth hop it
// gives one reading for the meter. Owned by one worker thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "records/setupaudio_records.hpp"

namespace setupaudio {

// 20·log10 of a linear peak, -120 for 1e-6 and below, never below -120.
double peak_db(float peak);
// The same for the root mean square of `sum` over `count` samples (rounded to
// single precision first); -120 for no samples.
double rms_db(double sum, std::uint64_t count);

class LevelMeter {
public:
    // One hop of samples; every fifth call answers the reading.
    std::optional<LevelEvent> add(std::span<const float> hop);

private:
    float peak_ = 0.0f;
    double sum_ = 0.0;
    std::uint64_t count_ = 0;
    bool speech_ = false;
    std::size_t hang_ = 0;  // samples of speech hang left; kept across readings
    unsigned hops_ = 0;     // hops since the last reading
};

}  // namespace setupaudio
