// Removes the room's own voices from the call audio before the room plays it:
// in speaker tiles every room microphone reaches the call as its own tile, so
// the call audio brings those voices back. The sum of the members' frames is
// the reference; a bulk delay of our own leaves the echo canceller about
// 200 ms to find itself, and a smoothed attenuation handles what is left.
// Processing thread only; nothing allocates after construction.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "echo_cancellation/canceller.hpp"
#include "echo_cancellation/delay.hpp"
#include "room/config.hpp"
#include "room/error.hpp"

namespace room::remover {

struct RemoverConfig {
    float depth_db = -18.0f;            // attenuation when suppression is wanted
    float erle_threshold_db = 12.0f;    // ERLE regarded as good cancellation
    float double_talk_fraction = 0.5f;  // of depth_db during double talk with good cancellation
    float default_delay_ms = 300.0f;    // echo delay assumed until one is found
    float active_rms = 0.003f;          // reference RMS above which the reference is playing
    std::uint32_t max_delay_ms = 800;   // range of the delay estimator
    float strength = 0.0f;              // of the canceller, 0..1 (not finite: 0.5)
    std::uint8_t mode = 1;              // 0 never attenuate, 1 adaptive, 2 always
};

class PlaybackRemover {
public:
    static constexpr std::size_t kActivityFrames = 150;  // 1.5 s

    // The canceller's or the delay estimator's error becomes the Echo room error.
    static std::expected<PlaybackRemover, error::Error> create(const config::RoomConfig& room,
                                                               const RemoverConfig& config);

    // One frame: `call` (F samples) cleaned of `reference` into `output`.
    void process(std::span<const float> call, std::span<const float> reference, std::span<float> output);

    // Back to a remover that has found nothing (for a new room mode). The
    // canceller starts over only with a fresh one from `fresh` (built on a
    // control thread: building one allocates); `fresh` then holds the old one,
    // to be freed there. Without one the canceller keeps what it learnt.
    void reset(echo_cancellation::canceller::EchoCanceller* fresh = nullptr);

    // Set each hop by the host core: a member holds the floor.
    bool forced_active = false;

    float erle_db() const { return erle_db_; }
    float last_delay_ms() const { return last_delay_ms_; }
    float bulk_delay_ms() const { return static_cast<float>(delay_) * 1000.0f / static_cast<float>(rate_); }
    std::size_t bulk_delay() const { return delay_; }
    float gain() const { return gain_; }
    bool delay_known() const { return delay_known_; }

private:
    PlaybackRemover(const config::RoomConfig& room, const RemoverConfig& config,
                    echo_cancellation::canceller::EchoCanceller canceller,
                    echo_cancellation::delay::DelayEstimator estimator);
    void retarget(float estimate_ms);
    // The F reference samples that end `delay` samples before the newest one.
    void read_history(std::size_t delay, std::span<float> out) const;
    bool echo_expected() const;

    echo_cancellation::canceller::EchoCanceller canceller_;
    echo_cancellation::delay::DelayEstimator estimator_;
    std::vector<float> history_;  // ring of past reference samples
    std::size_t write_ = 0;
    std::vector<float> delayed_, previous_, work_;  // F each
    std::array<bool, kActivityFrames> activity_{};
    std::size_t activity_index_ = 0;
    RemoverConfig config_;
    std::size_t frame_;
    std::size_t delay_ = 0, previous_delay_ = 0, crossfade_ = 0;  // samples
    std::uint32_t rate_;
    std::uint32_t frames_since_change_ = 1000;
    float gain_ = 1.0f;
    float last_delay_ms_ = 0.0f;
    float erle_db_ = 0.0f;
    bool delay_known_ = false;
};

}  // namespace room::remover
