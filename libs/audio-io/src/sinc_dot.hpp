// The rate converter's inner loop: for each planned output, its input window
// against four neighbouring rows of the oversampled kernel table, weighted by
// the cubic interpolation between the rows. The interpolated kernel is linear
// in the rows, so the window meets each row once and the weights apply to the
// sums. The portable loop is the reference; a wider variant for processors
// with AVX2 and FMA is chosen once, at run time, where the processor has them.
#pragma once
#include <cstddef>

#include "audio_io/resample.hpp"

namespace audio_io::resample::dot {

// `taps` is a multiple of 16; `table` holds rows of `taps` coefficients one
// after another. out[n] = the sum over j of plan[n].weights[j] times the dot
// product of x[plan[n].first ...] with row plan[n].row + j.
using Kernel = void (*)(const float* x, const float* table, std::size_t taps, const KernelTap* plan,
                        std::size_t count, float* out) noexcept;

void run_portable(const float* x, const float* table, std::size_t taps, const KernelTap* plan,
                  std::size_t count, float* out) noexcept;

// The AVX2 and FMA variant, or null where the processor or the build has none.
Kernel run_wide() noexcept;

// The fastest kernel this processor runs.
Kernel fastest() noexcept;

}  // namespace audio_io::resample::dot
