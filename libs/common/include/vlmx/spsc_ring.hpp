// Lock-free single-producer, single-consumer ring of trivially copyable items.
// One thread pushes, one thread pops; neither blocks, locks or allocates after
// construction. Positions are monotonic counters, so full and empty never
// need a spare slot.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <type_traits>

namespace vlmx {

template <typename T>
class SpscRing {
    static_assert(std::is_trivially_copyable_v<T>, "SpscRing holds trivially copyable items");

public:
    explicit SpscRing(std::size_t capacity) : capacity_(capacity), slots_(std::make_unique<T[]>(capacity)) {}

    SpscRing(const SpscRing&) = delete;
    SpscRing& operator=(const SpscRing&) = delete;

    std::size_t capacity() const noexcept { return capacity_; }

    // Items ready for the consumer.
    std::size_t available() const noexcept {
        return write_.load(std::memory_order_acquire) - read_.load(std::memory_order_acquire);
    }
    // Room left for the producer.
    std::size_t free_space() const noexcept { return capacity_ - available(); }

    // Producer: copies as many items as fit; returns how many were taken.
    std::size_t push(std::span<const T> items) noexcept {
        const std::size_t w = write_.load(std::memory_order_relaxed);
        const std::size_t r = read_.load(std::memory_order_acquire);
        const std::size_t n = std::min(items.size(), capacity_ - (w - r));
        copy_in(w, items.first(n));
        write_.store(w + n, std::memory_order_release);
        return n;
    }
    bool push_one(const T& item) noexcept { return push(std::span<const T>(&item, 1)) == 1; }

    // Consumer: copies up to out.size() items; returns how many were taken.
    std::size_t pop(std::span<T> out) noexcept {
        const std::size_t n = peek(out);
        read_.store(read_.load(std::memory_order_relaxed) + n, std::memory_order_release);
        return n;
    }
    bool pop_one(T& item) noexcept { return pop(std::span<T>(&item, 1)) == 1; }

    // Consumer: copies up to out.size() items without consuming them.
    std::size_t peek(std::span<T> out) const noexcept {
        const std::size_t r = read_.load(std::memory_order_relaxed);
        const std::size_t w = write_.load(std::memory_order_acquire);
        const std::size_t n = std::min(out.size(), w - r);
        copy_out(r, out.first(n));
        return n;
    }

    // Consumer: drops up to `count` items; returns how many were dropped.
    std::size_t discard(std::size_t count) noexcept {
        const std::size_t r = read_.load(std::memory_order_relaxed);
        const std::size_t w = write_.load(std::memory_order_acquire);
        const std::size_t n = std::min(count, w - r);
        read_.store(r + n, std::memory_order_release);
        return n;
    }

private:
    void copy_in(std::size_t pos, std::span<const T> items) noexcept {
        if (items.empty()) return;
        const std::size_t start = pos % capacity_;
        const std::size_t first = std::min(items.size(), capacity_ - start);
        std::memcpy(&slots_[start], items.data(), first * sizeof(T));
        std::memcpy(&slots_[0], items.data() + first, (items.size() - first) * sizeof(T));
    }
    void copy_out(std::size_t pos, std::span<T> out) const noexcept {
        if (out.empty()) return;
        const std::size_t start = pos % capacity_;
        const std::size_t first = std::min(out.size(), capacity_ - start);
        std::memcpy(out.data(), &slots_[start], first * sizeof(T));
        std::memcpy(out.data() + first, &slots_[0], (out.size() - first) * sizeof(T));
    }

    static constexpr std::size_t kLine = 64;
    const std::size_t capacity_;
    std::unique_ptr<T[]> slots_;
    alignas(kLine) std::atomic<std::size_t> write_{0};
    alignas(kLine) std::atomic<std::size_t> read_{0};
};

}  // namespace vlmx
