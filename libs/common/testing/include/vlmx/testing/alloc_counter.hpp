// Allocation counting for tests: the test binary's global operator new is
// replaced so that a test can prove a path allocates nothing.
#pragma once
#include <cstddef>

namespace vlmx::testing {

// Allocations made so far by the calling thread.
std::size_t thread_allocations();

// Allocations made so far by every thread of the process.
std::size_t total_allocations();

// Marks the calling thread as watched: its allocations are also added to
// watched_allocations(), which any thread may read (for example the test
// thread reading what a processing thread did).
void watch_current_thread();
std::size_t watched_allocations();

// Counts the calling thread's allocations from construction on.
class AllocationScope {
public:
    AllocationScope() : start_(thread_allocations()) {}
    std::size_t count() const { return thread_allocations() - start_; }

private:
    std::size_t start_;
};

}  // namespace vlmx::testing
