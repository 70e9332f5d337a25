// Every thread that runs the voice chain treats denormal numbers as 0: a
// filter's state decaying in silence otherwise sinks into them, and on x86
// each operation on one costs up to a hundred ordinary ones. The processing
// thread, the tools that run the chain on files and the benchmarks all set
// it here, so that they measure and produce the same thing.
#pragma once

namespace vlmx {

// Sets flush-to-zero and denormals-are-zero for the calling thread only.
void flush_denormals_on_this_thread() noexcept;

// True when the calling thread has both set (always false where the
// processor has no such modes).
bool denormals_flushed_on_this_thread() noexcept;

}  // namespace vlmx
