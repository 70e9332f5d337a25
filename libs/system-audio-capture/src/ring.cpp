/*
 * Carries float samples from one ReferenceSink to one ReferenceReader through a shared ring,
 * together with a time stamp for the latest block and status counters. new_ring() makes the two
 * ends; they share a RingCore, where each leaves a flag when it goes, and a Shared, which holds
 * the Timeline and the counters. push_block() stamps a block, writes it in chunks and then updates
 * the block statistics. Samples lost to a full ring or a short time gap are owed as zeros and
 * written before later audio, so that a sample's count also gives its place in the ring.
 */
#include "system_audio_capture/ring.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>

#include "vlmx/contract.hpp"
#include "vlmx/spsc_ring.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace system_audio_capture::ring {

namespace detail {
// Owned jointly by both ends, so whichever lives longer can still use the ring and see the other's
// flag.
struct RingCore {
    explicit RingCore(std::size_t capacity) : ring(capacity) {}
    vlmx::SpscRing<float> ring;
    std::atomic<bool> writer_gone{false};
    std::atomic<bool> reader_gone{false};
};
}  // namespace detail

namespace {

constexpr std::uint64_t kNsPerSecond = 1'000'000'000;
constexpr std::array<float, ReferenceSink::kChunk> kZeros{};

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// now + len seconds' worth of samples, without overflowing on huge blocks.
std::uint64_t block_end_ns(std::uint64_t now_ns, std::size_t len, std::uint64_t rate) {
    // In 64 bits, len * 1e9 would overflow above about 18 billion samples. 480 samples at 48000 Hz
    // end 10000000 ns after now_ns; a result beyond 64 bits is clamped to the largest value.
    __extension__ using u128 = unsigned __int128;
    const u128 end = u128{now_ns} + u128{len} * kNsPerSecond / rate;
    return end > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                           : static_cast<std::uint64_t>(end);
}

}  // namespace

// ---- Timeline ----

// The stamp's fields are stored with release and loaded with acquire order:
// a reader that sees any new field value also sees the odd sequence number
// stored before it, so its second sequence load tells it the read was torn.
std::optional<Stamp> Timeline::read() const {
    // An odd number means a write is under way, 0 that nothing was ever written. The eight
    // attempts bound the reader's wait, so an empty result can also mean that writes kept getting
    // in the way.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::uint64_t before = seq_.load(std::memory_order_acquire);
        if (before == 0) return std::nullopt;
        if (before & 1u) {
            cpu_relax();
            continue;
        }
        const Stamp stamp{samples_before_.load(std::memory_order_acquire),
                          host_ns_.load(std::memory_order_acquire), len_.load(std::memory_order_acquire)};
        if (seq_.load(std::memory_order_relaxed) == before) return stamp;
    }
    return std::nullopt;
}

// The sequence goes from 0 to 1 and 2 for the first stamp, then to 3 and 4. Loading and storing it
// separately, not as one atomic step, works only with a single writer at a time.
void Timeline::write(const Stamp& stamp) {
    const std::uint64_t seq = seq_.load(std::memory_order_relaxed);
    seq_.store(seq + 1, std::memory_order_relaxed);
    samples_before_.store(stamp.samples_before, std::memory_order_release);
    host_ns_.store(stamp.host_ns, std::memory_order_release);
    len_.store(stamp.len, std::memory_order_release);
    seq_.store(seq + 2, std::memory_order_release);
}

// ---- Shared ----

void Shared::set_state(status::CaptureState value) {
    state.store(static_cast<std::uint8_t>(value), std::memory_order_release);
}

// A change replaces only the fields it carries, so SystemSession keeps the message and the last
// branch keeps the excluded list. The text is guarded by the mutex that snapshot() also takes, so
// a source and message set together are seen together.
void Shared::update_meta(MetaChange change) {
    std::lock_guard lock(meta_mutex_);
    std::visit(
        [this](auto&& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, meta_change::SetSource>) {
                meta_.source.assign(c.source);
            } else if constexpr (std::is_same_v<C, meta_change::ReplaceMessage>) {
                meta_.message = std::move(c.message);
            } else if constexpr (std::is_same_v<C, meta_change::SystemSession>) {
                meta_.backend = c.backend;
                meta_.excluded.assign(c.exclude_devices.begin(), c.exclude_devices.end());
                meta_.source = "System audio";
            } else {
                meta_.backend = c.backend;
                meta_.source = std::move(c.source);
                meta_.message = std::move(c.message);
            }
        },
        std::move(change));
}

status::CaptureStatus Shared::snapshot() const {
    status::CaptureStatus out;
    {
        std::lock_guard lock(meta_mutex_);
        out.source = meta_.source;
        out.message = meta_.message;
        out.excluded = meta_.excluded;
        out.backend = meta_.backend;
    }
    // The counters are read one by one without the lock, so they may come from slightly different
    // moments while a block is being pushed.
    constexpr auto relaxed = std::memory_order_relaxed;
    out.samples = samples.load(relaxed);
    out.overflowed_samples = overflowed_samples.load(relaxed);
    out.overflows = overflows.load(relaxed);
    out.gap_samples = gap_samples.load(relaxed);
    out.blocks = blocks.load(relaxed);
    out.silent_run = silent_run.load(relaxed);
    out.rebuilds = rebuilds.load(relaxed);
    out.input_latency_ns = input_latency_ns.load(relaxed);
    out.output_latency_ns = output_latency_ns.load(relaxed);
    out.sample_rate = sample_rate.load(relaxed);
    out.channels = static_cast<std::uint16_t>(channels.load(relaxed));
    out.last_peak = std::bit_cast<float>(last_peak_bits.load(relaxed));
    out.buffer_frames = buffer_frames.load(relaxed);
    out.own_process_excluded = own_process_excluded.load(relaxed);
    out.permission = status::permission_state_from_byte(permission.load(relaxed));
    out.state = status::capture_state_from_byte(state.load(std::memory_order_acquire));
    return out;
}

// ---- ReferenceSink ----

ReferenceSink::ReferenceSink(std::shared_ptr<detail::RingCore> core, std::shared_ptr<Shared> shared)
    : core_(std::move(core)), shared_(std::move(shared)) {}

// Moving the shared_ptr leaves the other sink without a core, so its destructor does not report
// the writer gone. The owed zeros and the expected time come along, so gap filling carries on.
ReferenceSink::ReferenceSink(ReferenceSink&& other) noexcept
    : core_(std::move(other.core_)),
      shared_(std::move(other.shared_)),
      pending_zeros_(other.pending_zeros_),
      expected_next_ns_(other.expected_next_ns_),
      block_peak_(other.block_peak_),
      discontinuity_(other.discontinuity_),
      overflowed_in_block_(other.overflowed_in_block_) {}

ReferenceSink& ReferenceSink::operator=(ReferenceSink&& other) noexcept {
    if (this != &other) {
        // The ring being replaced loses its writer here, so its reader has to be told before core_
        // changes.
        if (core_) core_->writer_gone.store(true, std::memory_order_release);
        core_ = std::move(other.core_);
        shared_ = std::move(other.shared_);
        pending_zeros_ = other.pending_zeros_;
        expected_next_ns_ = other.expected_next_ns_;
        block_peak_ = other.block_peak_;
        discontinuity_ = other.discontinuity_;
        overflowed_in_block_ = other.overflowed_in_block_;
    }
    return *this;
}

ReferenceSink::~ReferenceSink() {
    if (core_) core_->writer_gone.store(true, std::memory_order_release);
}

bool ReferenceSink::reader_abandoned() const { return core_->reader_gone.load(std::memory_order_acquire); }

void ReferenceSink::push_block(std::uint64_t now_ns, std::span<const float> samples) noexcept {
    begin_block(now_ns, samples.size());
    for (std::size_t at = 0; at < samples.size(); at += kChunk) {
        push_chunk(samples.subspan(at, std::min(kChunk, samples.size() - at)));
    }
    end_block(samples.size());
}

void ReferenceSink::begin_block(std::uint64_t now_ns, std::size_t len) noexcept {
    constexpr auto relaxed = std::memory_order_relaxed;
    // A rate of 0 would divide by zero below, so it is raised to 1.
    const std::uint64_t rate = std::max<std::uint32_t>(shared_->sample_rate.load(relaxed), 1);
    // The flag is used up by one block. With 10 ms expected, a stamp of 15 ms at 48000 Hz owes 240
    // zeros; a first block, a step back in time or a gap over one second owes none.
    if (discontinuity_) {
        discontinuity_ = false;
        if (expected_next_ns_ != 0 && now_ns > expected_next_ns_ &&
            now_ns - expected_next_ns_ <= kNsPerSecond) {
            // gap <= 1 s and rate < 2^32, so the product fits in 64 bits.
            const std::uint64_t zeros = (now_ns - expected_next_ns_) * rate / kNsPerSecond;
            pending_zeros_ += zeros;
            // Counted now although push_chunk() writes them later, so that the stamp below names
            // the position after the gap.
            shared_->samples.fetch_add(zeros, relaxed);
            shared_->gap_samples.fetch_add(zeros, relaxed);
        }
    }
    expected_next_ns_ = block_end_ns(now_ns, len, rate);
    shared_->timeline.write(Stamp{shared_->samples.load(relaxed), now_ns,
                                  static_cast<std::uint32_t>(std::min<std::size_t>(len, UINT32_MAX))});
    overflowed_in_block_ = false;
    block_peak_ = 0.0f;
}

void ReferenceSink::push_chunk(std::span<const float> chunk) noexcept {
    if (chunk.empty()) return;
    VLMX_CHECK(chunk.size() <= kChunk, "reference chunk of {} samples exceeds {}", chunk.size(), kChunk);
    constexpr auto relaxed = std::memory_order_relaxed;
    for (float x : chunk) {
        const float magnitude = std::fabs(x);
        if (magnitude > block_peak_) block_peak_ = magnitude;  // NaN compares false
    }
    // Counted whether or not the chunk fits: what is lost now is replaced by zeros later, so count
    // and ring position agree.
    shared_->samples.fetch_add(chunk.size(), relaxed);

    vlmx::SpscRing<float>& ring = core_->ring;
    bool no_room = false;
    // Owed zeros go in first. If the ring fills before they are done, the whole chunk is lost as
    // well, since it would otherwise land too early.
    while (pending_zeros_ > 0) {
        const std::size_t room = ring.free_space();
        if (room == 0) {
            no_room = true;
            break;
        }
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>({pending_zeros_, room, kChunk}));
        pending_zeros_ -= ring.push(std::span<const float>(kZeros.data(), n));
    }
    const std::size_t written = no_room ? 0 : ring.push(chunk);
    const std::size_t lost = chunk.size() - written;
    if (lost > 0) {
        // With room for 3 of 4 samples, one is lost and one zero goes ahead of the next chunk.
        pending_zeros_ += lost;
        shared_->overflowed_samples.fetch_add(lost, relaxed);
        // However many chunks of one block lose samples, the block counts as one overflow.
        if (!overflowed_in_block_) {
            overflowed_in_block_ = true;
            shared_->overflows.fetch_add(1, relaxed);
        }
    }
}

void ReferenceSink::end_block(std::size_t len) noexcept {
    constexpr auto relaxed = std::memory_order_relaxed;
    shared_->blocks.fetch_add(1, relaxed);
    shared_->last_peak_bits.store(std::bit_cast<std::uint32_t>(block_peak_), relaxed);
    // Two silent blocks of 480 samples make a run of 960; a block with a peak above 0 ends the
    // run.
    if (block_peak_ == 0.0f) {
        shared_->silent_run.store(shared_->silent_run.load(relaxed) + len, relaxed);
    } else {
        shared_->silent_run.store(0, relaxed);
    }
}

// ---- ReferenceReader ----

ReferenceReader::ReferenceReader(std::shared_ptr<detail::RingCore> core, std::shared_ptr<Shared> shared)
    : core_(std::move(core)), shared_(std::move(shared)) {}

ReferenceReader::ReferenceReader(ReferenceReader&& other) noexcept
    : core_(std::move(other.core_)), shared_(std::move(other.shared_)), consumed_(other.consumed_) {}

ReferenceReader& ReferenceReader::operator=(ReferenceReader&& other) noexcept {
    if (this != &other) {
        // The writer of the old ring learns here that nobody reads it any longer.
        if (core_) core_->reader_gone.store(true, std::memory_order_release);
        core_ = std::move(other.core_);
        shared_ = std::move(other.shared_);
        consumed_ = other.consumed_;
    }
    return *this;
}

ReferenceReader::~ReferenceReader() {
    // The read position is already published by every read; only the flag is left.
    if (core_) core_->reader_gone.store(true, std::memory_order_release);
}

std::size_t ReferenceReader::capacity() const noexcept { return core_->ring.capacity(); }

std::size_t ReferenceReader::available() const noexcept { return core_->ring.available(); }

std::size_t ReferenceReader::read(std::span<float> out) noexcept {
    const std::size_t n = core_->ring.pop(out);
    // Zeros written for lost audio are counted like other samples, so this is a position on the
    // same scale as a stamp's samples_before.
    consumed_ += n;
    return n;
}

// Drops the oldest samples. With 1000 available and 480 to keep, 520 go and consumed_ moves on
// with them; more than 480 can remain if the writer adds some meanwhile.
std::size_t ReferenceReader::discard_to_backlog(std::size_t keep) noexcept {
    const std::size_t available = core_->ring.available();
    if (available <= keep) return 0;
    const std::size_t dropped = core_->ring.discard(available - keep);
    consumed_ += dropped;
    return dropped;
}

std::uint32_t ReferenceReader::sample_rate() const {
    return shared_->sample_rate.load(std::memory_order_relaxed);
}

std::optional<Stamp> ReferenceReader::timeline() const { return shared_->timeline.read(); }

bool ReferenceReader::writer_abandoned() const { return core_->writer_gone.load(std::memory_order_acquire); }

// ---- new_ring ----

std::pair<ReferenceSink, ReferenceReader> new_ring(std::size_t capacity, std::shared_ptr<Shared> shared) {
    auto core = std::make_shared<detail::RingCore>(std::max(capacity, kMinCapacity));
    // Braces evaluate left to right, so shared is copied for the sink before it is moved to the
    // reader.
    return {ReferenceSink(core, shared), ReferenceReader(core, std::move(shared))};
}

}  // namespace system_audio_capture::ring
