// Linked into every benchmark binary: the benchmarks run on the thread that
// enters main, and that thread computes as the engine's processing thread
// does, so that the figures are the engine's.
#include "vlmx/denormals.hpp"

namespace {
[[maybe_unused]] const bool kFlushed = (vlmx::flush_denormals_on_this_thread(), true);
}  // namespace
