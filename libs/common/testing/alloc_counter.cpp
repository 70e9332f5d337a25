/*
 * Replaces the global allocation operators: each operator new defined here goes through one helper
 * that counts the request and then takes memory from the C library. One count is kept per thread,
 * one for the process and one for threads that asked to be watched. Each operator delete ends in
 * free, which accepts memory from both malloc and aligned_alloc. Deleting subtracts nothing, so
 * callers compare two readings.
 */
#include "vlmx/testing/alloc_counter.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Needs no atomic, since each thread touches only its own copy.
thread_local std::size_t tl_count = 0;
thread_local bool tl_watched = false;
std::atomic<std::size_t> g_total{0};
std::atomic<std::size_t> g_watched{0};

// Runs before the memory is requested, so an allocation that then fails is counted too.
void note_allocation() {
    ++tl_count;
    g_total.fetch_add(1, std::memory_order_relaxed);
    if (tl_watched) g_watched.fetch_add(1, std::memory_order_relaxed);
}

void* allocate(std::size_t size, std::size_t align) {
    note_allocation();
    // malloc(0) may return null, which the check below would take for exhausted memory.
    if (size == 0) size = 1;
    void* p = nullptr;
    if (align <= alignof(std::max_align_t)) {
        p = std::malloc(size);
    } else {
        // Rounds up to a multiple of the alignment for aligned_alloc: 100 bytes at 64 become 163 /
        // 64 * 64 = 128.
        size = (size + align - 1) / align * align;
        p = std::aligned_alloc(align, size);
    }
    if (!p) throw std::bad_alloc();
    return p;
}

}  // namespace

namespace vlmx::testing {
std::size_t thread_allocations() { return tl_count; }
std::size_t total_allocations() { return g_total.load(std::memory_order_relaxed); }
void watch_current_thread() { tl_watched = true; }
std::size_t watched_allocations() { return g_watched.load(std::memory_order_relaxed); }
}  // namespace vlmx::testing

void* operator new(std::size_t size) { return allocate(size, alignof(std::max_align_t)); }
void* operator new[](std::size_t size) { return allocate(size, alignof(std::max_align_t)); }
void* operator new(std::size_t size, std::align_val_t align) {
    return allocate(size, static_cast<std::size_t>(align));
}
void* operator new[](std::size_t size, std::align_val_t align) {
    return allocate(size, static_cast<std::size_t>(align));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    // The exception has to stop here, because leaving a noexcept function would end the process.
    try {
        return allocate(size, alignof(std::max_align_t));
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size, alignof(std::max_align_t));
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
