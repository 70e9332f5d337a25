/*
 * Sets and tests the two MXCSR bits that make SSE arithmetic treat denormals as zero. The register
 * belongs to one thread, so each thread needs its own call.
 */
#include "vlmx/denormals.hpp"

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace vlmx {

namespace {
constexpr unsigned kFlushToZero = 0x8000;     // MXCSR.FTZ
constexpr unsigned kDenormalsAreZero = 0x40;  // MXCSR.DAZ
}  // namespace

void flush_denormals_on_this_thread() noexcept {
#if defined(__SSE__)
    _mm_setcsr(_mm_getcsr() | kFlushToZero | kDenormalsAreZero);
#endif
}

bool denormals_flushed_on_this_thread() noexcept {
#if defined(__SSE__)
    const unsigned both = kFlushToZero | kDenormalsAreZero;
    return (_mm_getcsr() & both) == both;
#else
    return false;
#endif
}

}  // namespace vlmx
