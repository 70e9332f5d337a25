/*
 * Turns one sender's unevenly arriving frames into a steady output, written on one side by push()
 * and drained on the other by pull(). The host core keeps one buffer per member slot and the
 * member core keeps one for the host's playback. Both sides share the ring, FIFO, resampler and
 * counters without any lock, so all calls must come from the same thread.
 */
#pragma once

#include "room/clock.hpp"
#include "room/error.hpp"
#include "room/plc.hpp"
#include "room/resampler.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

namespace room::jitter {

// Reorders the 10 ms frames of one incoming stream, conceals losses, keeps the
// depth near an adaptive target and absorbs the clock difference with a
// resampler steered by a PI loop and by a skew estimate from arrival times.
class JitterBuffer {
public:
    // At 10 ms a frame, 64 slots span 640 ms. As 64 divides 65536, an index taken modulo 64 stays
    // continuous when a 16-bit sequence number wraps: 65535 gives 63, then 0 gives 0.
    static constexpr std::size_t kSlots = 64;

    struct Stats {
        std::uint64_t received = 0, duplicates = 0, late = 0, lost = 0, underruns = 0, dropped = 0,
                      resets = 0, stretched = 0, waiting = 0;
    };

    // Building the resampler can fail, so this factory returns an error where the private
    // constructor, which takes a finished resampler, could not.
    static std::expected<JitterBuffer, error::Error> create(std::uint32_t sample_rate, bool adaptive,
                                                            const clock::PiConfig& drift, float target_ms,
                                                            float max_ms);

    // At one frame per 10 ms, seq wraps after about 655 seconds, so its order can't be judged by
    // plain comparison.
    void push(std::uint16_t seq, std::uint32_t timestamp, std::optional<std::span<const float>> samples,
              std::uint64_t arrival_us);
    // 0: silence (wrong length, not playing, or just reset); 1: normal; 2: concealed.
    std::uint8_t pull(std::span<float> output);
    void reset();

    // Refers to the live counters; copy them to keep a snapshot.
    const Stats& stats() const { return stats_; }
    double jitter_ms() const { return jitter_; }
    // The target is held in samples: at 48000 Hz, 1920 becomes 40 ms.
    double target_ms() const { return static_cast<double>(target_) * 1000.0 / rate_; }
    double depth_ms() const { return depth() * 1000.0 / rate_; }
    double drift_ppm() const;
    double skew_ppm() const;
    double ratio() const { return resampler_.ratio(); }
    bool playing() const { return playing_; }
    std::uint16_t expected() const { return expected_; }

private:
    JitterBuffer(std::uint32_t sample_rate, bool adaptive, const clock::PiConfig& drift, float target_ms,
                 float max_ms, Resampler resampler);
    double depth() const;
    void restart(std::uint16_t seq);
    void empty_ring();
    void fifo_write(std::span<const float> s);
    void fifo_read(std::span<float> s);
    void conceal_into_fifo();
    void take_real_frame(std::size_t slot);

    std::size_t frame_;
    double rate_;
    std::vector<float> ring_;
    std::vector<std::uint32_t> tags_;
    std::size_t filled_ = 0;
    std::uint16_t expected_ = 0, highest_ = 0;
    bool started_ = false, playing_ = false;

    std::vector<float> fifo_;
    // A read position with a fill count keeps a full FIFO distinct from an empty one.
    std::size_t fifo_read_ = 0, fifo_fill_ = 0;

    Resampler resampler_;
    std::vector<float> staging_, scratch_;

    Plc plc_;
    bool concealed_last_ = false, dropped_last_ = false;

    std::uint64_t first_arrival_ = 0;
    std::uint32_t first_timestamp_ = 0;
    bool have_first_ = false, have_previous_ = false;
    double previous_transit_ = 0.0, jitter_ = 0.0;

    struct Point {
        double time_ms, min_transit_ms;
    };
    static constexpr std::size_t kSkewPoints = 90;
    // window_min_ has no initializer here, so the constructor must set it.
    double window_start_ = 0.0, window_min_;
    std::uint32_t window_count_ = 0;
    std::vector<Point> skew_history_;
    double skew_ = 0.0;
    bool skew_valid_ = false;

    bool adaptive_;
    float base_target_, maximum_, target_;
    std::uint32_t misses_ = 0, late_in_row_ = 0, since_raise_ = 100, since_stretch_ = 0, above_ = 0;
    std::uint32_t warmup_pulls_ = 0;
    double warmup_sum_ = 0.0, depth_offset_ = 0.0, measured_depth_ = 0.0;
    bool new_highest_ = false;
    clock::PiController pi_;

    Stats stats_;
};

}  // namespace room::jitter
