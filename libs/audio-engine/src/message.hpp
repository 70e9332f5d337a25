// The two rings between the control side and the processing thread: control
// messages one way, objects to free the other way. Both are lock-free,
// single-producer, single-consumer and fixed in size; a message's owned
// parts travel by move, so the processing thread neither allocates nor frees
// for control traffic.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "audio_core/pipeline/types.hpp"
#include "audio_engine/recording.hpp"
#include "sound_library/source.hpp"

namespace audio_engine::message {

struct Control {
    audio_core::pipeline::PipelineChange change;
};
struct StartRecording {
    std::unique_ptr<recording::RecordTap> tap;
};
struct StopRecording {};
struct PutLayer {
    std::string name;
    std::unique_ptr<sound_library::SoundSource> source;
    float gain = 0.0f;  // linear
    bool muted = false;
    std::uint64_t slot = 0;
};
struct RemoveLayer {
    std::uint64_t slot = 0;
};
struct Shutdown {};

struct EngineMsg {
    std::variant<Control, StartRecording, StopRecording, PutLayer, RemoveLayer, Shutdown> body;

    // 0..13 for a pipeline change (its own tag), then 14..18.
    std::uint8_t tag() const;
};

struct TapAck {
    std::unique_ptr<recording::RecordTap> tap;  // may be empty: no tap was left
};
struct LayerAck {
    std::string name;
    std::unique_ptr<sound_library::SoundSource> source;
};
struct Ack {
    std::variant<TapAck, LayerAck> body;
};

inline constexpr std::size_t kMessageSlots = 256;
inline constexpr std::size_t kAckSlots = 64;

// A fixed ring of movable items. One producer thread calls push and
// free_slots; one consumer thread calls front, pop and available.
template <typename T>
class SlotRing {
    static_assert(std::is_nothrow_move_constructible_v<T>, "items move in and out without throwing");

public:
    explicit SlotRing(std::size_t capacity) : slots_(capacity) {}
    SlotRing(const SlotRing&) = delete;
    SlotRing& operator=(const SlotRing&) = delete;

    std::size_t capacity() const noexcept { return slots_.size(); }
    std::size_t available() const noexcept {
        return write_.load(std::memory_order_acquire) - read_.load(std::memory_order_acquire);
    }
    std::size_t free_slots() const noexcept { return capacity() - available(); }

    // Producer: moves the item in, or leaves it with the caller when full.
    bool push(T& item) noexcept {
        const std::size_t w = write_.load(std::memory_order_relaxed);
        if (w - read_.load(std::memory_order_acquire) >= slots_.size()) return false;
        slots_[w % slots_.size()].emplace(std::move(item));
        write_.store(w + 1, std::memory_order_release);
        return true;
    }

    // Consumer: the oldest item, left in place; nullptr when empty.
    T* front() noexcept {
        const std::size_t r = read_.load(std::memory_order_relaxed);
        if (r == write_.load(std::memory_order_acquire)) return nullptr;
        return &*slots_[r % slots_.size()];
    }
    // Consumer: moves the oldest item out.
    std::optional<T> pop() noexcept {
        const std::size_t r = read_.load(std::memory_order_relaxed);
        if (r == write_.load(std::memory_order_acquire)) return std::nullopt;
        auto& slot = slots_[r % slots_.size()];
        std::optional<T> item(std::move(*slot));
        slot.reset();  // only moved-from parts are left: nothing is freed here
        read_.store(r + 1, std::memory_order_release);
        return item;
    }

private:
    std::vector<std::optional<T>> slots_;
    alignas(64) std::atomic<std::size_t> write_{0};
    alignas(64) std::atomic<std::size_t> read_{0};
};

using MessageRing = SlotRing<EngineMsg>;
using AckRing = SlotRing<Ack>;

}  // namespace audio_engine::message
