// The reference ring of one capture session: mono f32 samples of the system
// output travel from the capture side (a real-time callback or a feeding
// thread) to the engine's processing thread, with a time stamp beside them.
//
// Sample k of the ring, counting every sample the writer ever accounted for,
// is sample k of the captured time line: samples that find no room, and time
// gaps in the capture, become silence in their place instead of shifting the
// samples after them. A reader can therefore turn any ring position into a
// capture time with the last block's stamp.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "system_audio_capture/status.hpp"

namespace system_audio_capture::ring {

// Where the last written block sits on the ring and on the host clock.
struct Stamp {
    std::uint64_t samples_before = 0;  // ring position of the block's first sample
    std::uint64_t host_ns = 0;         // capture time of that sample
    std::uint32_t len = 0;             // samples in the block (saturated)
    friend bool operator==(const Stamp&, const Stamp&) = default;
};

// A sequence-locked stamp with one writer. Readers never block the writer; a
// reader that keeps losing the race gives up rather than spin.
class Timeline {
public:
    // The last stamp, or none before the first block (or after 8 torn reads).
    std::optional<Stamp> read() const;
    // Writer only.
    void write(const Stamp& stamp);

private:
    std::atomic<std::uint64_t> seq_{0};  // 0 = nothing written, odd = write in progress
    std::atomic<std::uint64_t> samples_before_{0};
    std::atomic<std::uint64_t> host_ns_{0};
    std::atomic<std::uint32_t> len_{0};
};

// Descriptive state of a session, changed only by the capture side under a
// mutex that the writer never takes.
struct Meta {
    std::string source;
    std::string message;  // empty = no message
    std::vector<std::string> excluded;
    std::string_view backend;  // a static name
};

namespace meta_change {
struct SetSource {
    std::string_view source;
};
struct ReplaceMessage {
    std::string message;
};
// A system session starts: its backend, its exclusion list and its label.
struct SystemSession {
    std::string_view backend;
    std::span<const std::string> exclude_devices;
};
// The simulated source states everything at once.
struct Simulated {
    std::string_view backend;
    std::string source;
    std::string message;
};
}  // namespace meta_change

using MetaChange = std::variant<meta_change::SetSource, meta_change::ReplaceMessage,
                                meta_change::SystemSession, meta_change::Simulated>;

// The state one session publishes: written by the ring's writer (relaxed
// counters), by the capture side (state, labels, set-up values) and read by
// anyone through snapshot(). Shared by reference counting.
struct Shared {
    Timeline timeline;
    std::atomic<std::uint64_t> samples{0};  // accounted to the ring, silence included
    std::atomic<std::uint64_t> overflowed_samples{0};
    std::atomic<std::uint64_t> overflows{0};  // blocks with at least one overflowed sample
    std::atomic<std::uint64_t> gap_samples{0};
    std::atomic<std::uint64_t> blocks{0};
    std::atomic<std::uint64_t> silent_run{0};  // samples in the current run of all-zero blocks
    std::atomic<std::uint64_t> rebuilds{0};
    std::atomic<std::uint64_t> input_latency_ns{0};
    std::atomic<std::uint64_t> output_latency_ns{0};
    std::atomic<std::uint32_t> sample_rate{0};  // Hz, 0 while unknown
    std::atomic<std::uint32_t> channels{0};
    std::atomic<std::uint32_t> last_peak_bits{0};  // f32 bits of the last block's peak
    std::atomic<std::uint32_t> buffer_frames{0};
    std::atomic<std::uint8_t> state{0};       // CaptureState byte
    std::atomic<std::uint8_t> permission{0};  // PermissionState byte
    std::atomic<bool> own_process_excluded{false};

    // Stores the state with release order.
    void set_state(status::CaptureState value);

    // Applies one change to the meta under its mutex.
    void update_meta(MetaChange change);

    status::CaptureStatus snapshot() const;

private:
    mutable std::mutex meta_mutex_;
    Meta meta_;
};

namespace detail {
struct RingCore;
}

class ReferenceReader;

// The writer end. Used by exactly one thread at a time; takes no lock,
// allocates nothing and never waits.
class ReferenceSink {
public:
    static constexpr std::size_t kChunk = 256;

    ReferenceSink(ReferenceSink&&) noexcept;
    ReferenceSink& operator=(ReferenceSink&&) noexcept;
    ~ReferenceSink();

    // Writes one captured block whose first sample was captured at now_ns.
    void push_block(std::uint64_t now_ns, std::span<const float> samples) noexcept;

    // push_block in three steps, for a writer that mixes its block down
    // piece by piece: begin_block, push_chunk per piece (at most kChunk
    // samples each), then end_block with the block's total length.
    void begin_block(std::uint64_t now_ns, std::size_t len) noexcept;
    void push_chunk(std::span<const float> chunk) noexcept;
    void end_block(std::size_t len) noexcept;

    // Set before a new capture starts feeding this sink: the next block
    // fills the time gap since the last one (up to one second) with silence.
    void set_discontinuity() { discontinuity_ = true; }

    // Samples still owed to the ring as silence.
    std::uint64_t pending_zeros() const { return pending_zeros_; }

    bool reader_abandoned() const;
    Shared& shared() const { return *shared_; }

private:
    friend std::pair<ReferenceSink, ReferenceReader> new_ring(std::size_t, std::shared_ptr<Shared>);
    ReferenceSink(std::shared_ptr<detail::RingCore> core, std::shared_ptr<Shared> shared);

    std::shared_ptr<detail::RingCore> core_;
    std::shared_ptr<Shared> shared_;
    std::uint64_t pending_zeros_ = 0;
    std::uint64_t expected_next_ns_ = 0;  // 0 = no expectation
    float block_peak_ = 0.0f;
    bool discontinuity_ = false;
    bool overflowed_in_block_ = false;
};

// The reader end, owned by the engine's processing thread. Constant time
// apart from copying samples; allocates nothing.
class ReferenceReader {
public:
    ReferenceReader(ReferenceReader&&) noexcept;
    ReferenceReader& operator=(ReferenceReader&&) noexcept;
    ~ReferenceReader();

    std::size_t capacity() const noexcept;
    std::size_t available() const noexcept;
    // Takes up to out.size() samples; returns how many.
    std::size_t read(std::span<float> out) noexcept;
    // Drops the oldest samples so that at most `keep` stay; returns how many went.
    std::size_t discard_to_backlog(std::size_t keep) noexcept;
    // Samples taken out so far: the ring position of the next sample to read.
    std::uint64_t consumed() const { return consumed_; }
    std::uint32_t sample_rate() const;
    std::optional<Stamp> timeline() const;
    // The writer is gone: nothing more will arrive after what is available.
    bool writer_abandoned() const;
    const Shared& shared() const { return *shared_; }

private:
    friend std::pair<ReferenceSink, ReferenceReader> new_ring(std::size_t, std::shared_ptr<Shared>);
    ReferenceReader(std::shared_ptr<detail::RingCore> core, std::shared_ptr<Shared> shared);

    std::shared_ptr<detail::RingCore> core_;
    std::shared_ptr<Shared> shared_;
    std::uint64_t consumed_ = 0;
};

inline constexpr std::size_t kMinCapacity = 64;

// A ring of max(capacity, 64) samples and its two ends, both on `shared`.
std::pair<ReferenceSink, ReferenceReader> new_ring(std::size_t capacity, std::shared_ptr<Shared> shared);

}  // namespace system_audio_capture::ring
