/*
 * Keeps the state that the engine's threads exchange: stream loss counters, the run state with its
 * failure text, warnings, current devices, recovery progress and the suppressor error. Texts and
 * structured values sit behind mutexes and are handed out as copies, so a caller holds no
 * reference into locked data. The counters are atomics instead: carry_over folds one device pair's
 * counts into the carried sums and zeroes them, and a sequence number makes Shared::stream_totals
 * retry when it overlaps that step. set_failed and mark_ended both leave Running by
 * compare-and-swap, so whichever comes first decides the state.
 */
#include "audio_engine/shared.hpp"

#include <algorithm>
#include <thread>

namespace audio_engine::shared {

StreamTotals stream_totals(const Carried& carried, const audio_io::stats::StreamStats& input,
                           const audio_io::stats::StreamStats& output, std::uint32_t output_rate) noexcept {
    constexpr auto relaxed = std::memory_order_relaxed;
    // A rate of 0 counts as 1 to keep the division below defined. Trimmed samples become
    // milliseconds here because the carried sum can span devices with different rates: 480 samples
    // add 10 ms at 48000 but 5 ms at 96000.
    const double rate = std::max<std::uint32_t>(output_rate, 1);
    return StreamTotals{
        .input_overflow_samples = carried.input_overflow_samples + input.dropped_samples.load(relaxed),
        .output_underrun_samples = carried.output_underrun_samples + output.zero_filled_samples.load(relaxed),
        .output_overflow_samples = carried.output_overflow_samples + output.dropped_samples.load(relaxed),
        .input_xruns = carried.input_xruns + input.xruns.load(relaxed),
        .output_xruns = carried.output_xruns + output.xruns.load(relaxed),
        .output_trims = carried.output_trims + output.fill_trims.load(relaxed),
        .output_trimmed_ms = carried.output_trimmed_ms +
                             static_cast<double>(output.trimmed_samples.load(relaxed)) * 1000.0 / rate,
    };
}

void EchoShared::set_snapshot(RefSnapshot snapshot) {
    std::lock_guard lock(mutex_);
    snapshot_ = std::move(snapshot);
}

RefSnapshot EchoShared::snapshot() const {
    std::lock_guard lock(mutex_);
    return snapshot_;
}

// The first failure text is kept and later ones are dropped. The text is stored before the state
// changes, so a thread that reads Failed with acquire order can already fetch it through
// failure().
void Shared::set_failed(std::string text) {
    {
        std::lock_guard lock(failure_mutex_);
        if (!failure_) failure_ = std::move(text);
    }
    std::uint8_t expected = static_cast<std::uint8_t>(RunState::Running);
    // If mark_ended came first, this swap does nothing and the state stays Ended, although the
    // text is still recorded. The strong form has no spurious misses, so no loop is needed.
    run_state_.compare_exchange_strong(expected, static_cast<std::uint8_t>(RunState::Failed),
                                       std::memory_order_acq_rel, std::memory_order_acquire);
}

std::string Shared::failure() const {
    std::lock_guard lock(failure_mutex_);
    return failure_ ? *failure_ : std::string("unknown failure");
}

// Returns true to the caller whose swap took the state from Running to Ended; a repeated call, or
// one made after set_failed, gets false.
bool Shared::mark_ended() {
    std::uint8_t expected = static_cast<std::uint8_t>(RunState::Running);
    return run_state_.compare_exchange_strong(expected, static_cast<std::uint8_t>(RunState::Ended),
                                              std::memory_order_acq_rel, std::memory_order_acquire);
}

void Shared::add_warning(std::string text) {
    std::lock_guard lock(warnings_mutex_);
    // Checked before the push, so a repeated warning neither appears twice nor pushes out an older
    // one.
    if (std::find(warnings_.begin(), warnings_.end(), text) != warnings_.end()) return;
    warnings_.push_back(std::move(text));
    // New texts go to the back, so the front is the oldest one.
    if (warnings_.size() > kMaxWarnings) warnings_.erase(warnings_.begin());
}

void Shared::remove_warning(std::string_view text) {
    std::lock_guard lock(warnings_mutex_);
    std::erase_if(warnings_, [&](const std::string& w) { return w == text; });
}

std::vector<std::string> Shared::warnings() const {
    std::lock_guard lock(warnings_mutex_);
    return warnings_;
}

void Shared::set_current(std::shared_ptr<const devices::Ready> ready) {
    std::lock_guard lock(current_mutex_);
    current_ = std::move(ready);
}

// The returned pointer shares ownership, so a reader's devices stay valid even after set_current
// replaces them.
std::shared_ptr<const devices::Ready> Shared::current() const {
    std::lock_guard lock(current_mutex_);
    return current_;
}

void Shared::set_recovery(std::optional<RecoveryInfo> info) {
    std::lock_guard lock(recovery_mutex_);
    recovery_ = std::move(info);
}

void Shared::update_recovery(std::uint32_t attempts, bool fallback_used) {
    std::lock_guard lock(recovery_mutex_);
    // An update never starts a recovery; without one set through set_recovery, the values are
    // dropped.
    if (!recovery_) return;
    recovery_->attempts = attempts;
    recovery_->fallback_used = fallback_used;
}

std::optional<RecoveryInfo> Shared::recovery() const {
    std::lock_guard lock(recovery_mutex_);
    return recovery_;
}

void Shared::carry_over(audio_io::stats::StreamStats& input, audio_io::stats::StreamStats& output,
                        std::uint32_t output_rate) noexcept {
    constexpr auto relaxed = std::memory_order_relaxed;
    // Empty carried sums yield the counts of this device pair alone, ready to be added.
    const StreamTotals add = shared::stream_totals({}, input, output, output_rate);
    const std::uint64_t sequence = carry_sequence_.load(relaxed);
    // An odd sequence marks the sums as in motion: it goes from 4 to 5 here and to 6 at the end.
    // The release fence keeps the counter writes below from being seen without the odd value.
    // Plain loads and stores are enough for a single writer.
    carry_sequence_.store(sequence + 1, relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    auto& c = carried_;
    c.input_overflow_samples.fetch_add(add.input_overflow_samples, relaxed);
    c.output_underrun_samples.fetch_add(add.output_underrun_samples, relaxed);
    c.output_overflow_samples.fetch_add(add.output_overflow_samples, relaxed);
    c.input_xruns.fetch_add(add.input_xruns, relaxed);
    c.output_xruns.fetch_add(add.output_xruns, relaxed);
    c.output_trims.fetch_add(add.output_trims, relaxed);
    // One writer: a plain read-modify-write of the double is enough.
    c.output_trimmed_ms.store(c.output_trimmed_ms.load(relaxed) + add.output_trimmed_ms, relaxed);
    // Zeroing after adding leaves the total unchanged: 40 carried plus 100 live becomes 140 plus
    // 0. Between the two steps a reader would add up 240, which the sequence check rejects.
    for (auto* counter :
         {&input.dropped_samples, &input.xruns, &output.dropped_samples, &output.zero_filled_samples,
          &output.xruns, &output.fill_trims, &output.trimmed_samples}) {
        counter->store(0, relaxed);
    }
    carry_sequence_.store(sequence + 2, std::memory_order_release);
}

// Pass the same stats objects that carry_over zeroes, since the sequence check covers the sum of
// carried and live counts. The call waits while a carry is running and repeats the whole sum if
// one began meanwhile.
StreamTotals Shared::stream_totals(const audio_io::stats::StreamStats& input,
                                   const audio_io::stats::StreamStats& output,
                                   std::uint32_t output_rate) const noexcept {
    for (;;) {
        const std::uint64_t before = carry_sequence_.load(std::memory_order_acquire);
        if (before % 2 != 0) {
            std::this_thread::yield();
            continue;
        }
        const StreamTotals totals = shared::stream_totals(carried(), input, output, output_rate);
        // Keeps the counter loads above from moving past the second sequence read, which would let
        // a mixed sum pass as a consistent one.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (carry_sequence_.load(std::memory_order_relaxed) == before) return totals;
    }
}

// Loads field by field with no sequence check of its own; stream_totals supplies that around the
// call.
Carried Shared::carried() const noexcept {
    constexpr auto relaxed = std::memory_order_relaxed;
    const auto& c = carried_;
    return Carried{
        .input_overflow_samples = c.input_overflow_samples.load(relaxed),
        .output_underrun_samples = c.output_underrun_samples.load(relaxed),
        .output_overflow_samples = c.output_overflow_samples.load(relaxed),
        .input_xruns = c.input_xruns.load(relaxed),
        .output_xruns = c.output_xruns.load(relaxed),
        .output_trims = c.output_trims.load(relaxed),
        .output_trimmed_ms = c.output_trimmed_ms.load(relaxed),
    };
}

void Shared::set_suppressor_error(std::optional<std::string> text) {
    std::lock_guard lock(suppressor_error_mutex_);
    suppressor_error_ = std::move(text);
}

std::optional<std::string> Shared::suppressor_error() const {
    std::lock_guard lock(suppressor_error_mutex_);
    return suppressor_error_;
}

}  // namespace audio_engine::shared
