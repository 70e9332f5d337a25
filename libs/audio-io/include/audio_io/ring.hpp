// The two ends of a lock-free ring of mono float samples between a device
// callback and the processing thread. Each end belongs to one thread: only
// that thread pushes (or pops). Ends are cheap shared handles; a copy kept
// elsewhere (a test, a status reader) may only read the counts.
#pragma once
#include <cstddef>
#include <memory>
#include <span>
#include <utility>

#include <vlmx/spsc_ring.hpp>

namespace audio_io::ring {

using SampleRing = vlmx::SpscRing<float>;

class Producer {
public:
    explicit Producer(std::shared_ptr<SampleRing> ring) : ring_(std::move(ring)) {}
    // Copies as many samples as fit; answers how many were taken.
    std::size_t push(std::span<const float> samples) noexcept { return ring_->push(samples); }
    std::size_t free_space() const noexcept { return ring_->free_space(); }
    std::size_t available() const noexcept { return ring_->available(); }
    std::size_t capacity() const noexcept { return ring_->capacity(); }

private:
    std::shared_ptr<SampleRing> ring_;
};

class Consumer {
public:
    explicit Consumer(std::shared_ptr<SampleRing> ring) : ring_(std::move(ring)) {}
    // Takes up to out.size() samples; answers how many came out.
    std::size_t pop(std::span<float> out) noexcept { return ring_->pop(out); }
    std::size_t peek(std::span<float> out) const noexcept { return ring_->peek(out); }
    // Drops up to `count` of the oldest samples; answers how many were dropped.
    std::size_t discard(std::size_t count) noexcept { return ring_->discard(count); }
    std::size_t available() const noexcept { return ring_->available(); }
    std::size_t free_space() const noexcept { return ring_->free_space(); }
    std::size_t capacity() const noexcept { return ring_->capacity(); }

private:
    std::shared_ptr<SampleRing> ring_;
};

// A new ring of `capacity` samples (at least 1), split into its two ends.
inline std::pair<Producer, Consumer> make_ring(std::size_t capacity) {
    auto ring = std::make_shared<SampleRing>(capacity == 0 ? 1 : capacity);
    return {Producer(ring), Consumer(ring)};
}

}  // namespace audio_io::ring
