// The room playback route of a host: the meeting audio that the call
// application plays into our speaker device comes back on the speaker-return
// input and is played on a real loudspeaker in the room. The room playback
// thread "vlmx-route" opens and closes both devices; the processing thread
// only ever touches their converters, which travel between the two threads as
// owned boxes through two lock-free rings.
//
// Threads: RouteOpener::open and Helper run on the playback thread;
// RouteHelper on control threads; RouteFeed on the processing thread, where it
// never locks, blocks or allocates.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "audio_io/capture.hpp"
#include "audio_io/device.hpp"
#include "audio_io/drift.hpp"
#include "audio_io/host.hpp"
#include "audio_io/input_converter.hpp"
#include "audio_io/output_converter.hpp"
#include "audio_io/playback.hpp"
#include "audio_io/resample.hpp"
#include "audio_io/thread_handle.hpp"
#include "vlmx/spsc_ring.hpp"

namespace audio_engine::room::route {

// The device UID of our driver's speaker return and the name it goes by.
inline constexpr std::string_view kSpeakerReturnUid = "com.vellumix.spkret";
inline constexpr std::string_view kMeetingAudioName = "Vellumix (meeting audio — do not select)";
// The name the setup script gives the speaker return on this system.
inline constexpr std::string_view kSpeakerReturnName = "Vellumix Speaker Return";

// What an opener hands over: both converters, and the device streams (none
// for simulated devices) that stay on the playback thread.
struct OpenedRoute {
    std::optional<audio_io::capture::CaptureStream> meeting_stream;
    audio_io::input_converter::InputConverter meeting;
    std::optional<audio_io::playback::PlaybackStream> speaker_stream;
    audio_io::output_converter::OutputConverter speaker;
    std::string meeting_name;
    std::string speaker_name;
    // Run once when the route closes (simulated devices detach their ends).
    std::function<void()> release;
};

// The device-opening seam. open runs on the playback thread only; a failure
// is a message for the user.
class RouteOpener {
public:
    virtual ~RouteOpener() = default;
    virtual std::expected<OpenedRoute, std::string> open(std::size_t hop) = 0;
};

// Opens the speaker return and the loudspeaker on the sound server.
class RealRoute final : public RouteOpener {
public:
    std::optional<std::string> meeting_device;   // none or blank: found by its UID
    std::optional<std::string> speaker_device;   // none: the system default output
    std::optional<std::uint32_t> buffer_frames;  // none: 256
    audio_io::drift::DriftConfig drift{0.01, 1.0, 1.5, 1000.0};
    float input_ring_ms = 500.0f;
    float output_ring_ms = 200.0f;
    audio_io::host::AudioHost host = audio_io::host::AudioHost::Auto;

    std::expected<OpenedRoute, std::string> open(std::size_t hop) override;
};

// The speaker return among `inputs`: by its UID (the id itself or a platform
// prefix and a colon before it), else by its name; none when absent.
std::optional<std::size_t> find_speaker_return(std::span<const audio_io::device::DeviceInfo> inputs);

// Initial playback fill of the loudspeaker in ms: one device buffer plus 3 ms,
// at least 5; the buffer is `frames` when the device accepts it, else 512.
float speaker_fill_target_ms(std::uint32_t frames, std::uint32_t rate,
                             std::optional<audio_io::device::BufferSizeRange> range);

// The meeting-audio reader: turns the input converter's hops into exact hops
// at a ratio steered by its own drift loop, so that the backlog stays at one
// hop whatever the two clocks do. Processing thread only.
class SpkIn {
public:
    static constexpr std::size_t kHop = 480;
    static constexpr std::uint32_t kWarmupPulls = 100;

    SpkIn(audio_io::input_converter::InputConverter input, audio_io::resample::SincResampler resampler);

    // One hop of meeting audio into `out`: true when audio was written, false
    // when it was filled with silence (warming up, underrun, short buffer).
    bool pull(std::span<float> out) noexcept;

    bool running() const { return running_; }
    double correction() const { return correction_; }
    std::size_t staged() const { return staged_; }
    // Meeting audio waiting, in 48 kHz samples: the capture ring plus staging.
    double backlog() const;

private:
    void restart_warmup() noexcept;

    audio_io::input_converter::InputConverter input_;
    audio_io::resample::SincResampler resampler_;  // fixed output of one hop
    std::vector<float> staging_;                   // 4 hops + 64 samples, sized once
    std::size_t staged_ = 0;
    std::vector<float> frame_;  // one hop from the input converter
    audio_io::drift::DriftController drift_;
    double target_ = static_cast<double>(kHop);
    double correction_ = 0.0;
    std::uint32_t warmup_ = kWarmupPulls;
    double warmup_sum_ = 0.0;
    bool running_ = false;
};

// The converters of one route session, owned by one thread at a time.
struct RouteConverters {
    SpkIn spk_in;
    audio_io::output_converter::OutputConverter speaker;
    std::uint64_t serial = 0;  // the session that made them
};

// One end of a lock-free ring of owned RouteConverters boxes. Boxes still
// queued when both ends are gone are freed with the ring.
class ConvertersRing {
public:
    explicit ConvertersRing(std::size_t capacity) : ring_(capacity) {}
    ~ConvertersRing();
    ConvertersRing(const ConvertersRing&) = delete;
    ConvertersRing& operator=(const ConvertersRing&) = delete;

    // Producer: hands the box over, or gives it back when the ring is full.
    std::unique_ptr<RouteConverters> push(std::unique_ptr<RouteConverters> box) noexcept;
    // Consumer: the oldest box, or none.
    std::unique_ptr<RouteConverters> pop() noexcept;
    std::size_t available() const noexcept { return ring_.available(); }

private:
    vlmx::SpscRing<RouteConverters*> ring_;
};

// The two rings of a room: towards the processing thread and back.
struct RouteRings {
    std::shared_ptr<ConvertersRing> to_dsp;
    std::shared_ptr<ConvertersRing> back;
};
RouteRings make_route_rings();

// What the status shows of the route.
struct RouteInfo {
    std::string input;                 // meeting-audio device name; empty while closed
    std::string output;                // loudspeaker name; empty while closed
    std::optional<std::string> error;  // the last problem, for the user
    friend bool operator==(const RouteInfo&, const RouteInfo&) = default;
};

// Shared by the control side, the playback thread and the processing thread.
// Flags are written with release and read with acquire ordering; the info
// mutex is never taken by the processing thread.
struct RouteCtl {
    std::atomic<bool> wanted{false};
    std::atomic<bool> stop{false};
    std::atomic<bool> give_back{false};
    std::atomic<bool> speaker_fed{false};
    std::atomic<bool> in_dsp{false};

    RouteInfo info() const;
    void set_info(RouteInfo info);
    template <typename F>
    void update_info(F&& f) {
        std::lock_guard lock(info_mutex_);
        f(info_);
    }

private:
    mutable std::mutex info_mutex_;
    RouteInfo info_;
};

// The processing thread's end of the route (inside the host's room step).
class RouteFeed {
public:
    RouteFeed(std::shared_ptr<ConvertersRing> from_route, std::shared_ptr<ConvertersRing> back,
              std::shared_ptr<RouteCtl> ctl);

    // Once per hop, before pulling: takes a box the playback thread sent, or
    // returns the held one when asked to.
    void maintain() noexcept;
    // One hop of meeting audio (silence and false without converters).
    bool pull_playback(std::span<float> out) noexcept;
    // Pushes one hop into the loudspeaker's converter; the first push of a
    // box tells the playback thread to start the loudspeaker. False (nothing
    // pushed) without converters.
    bool push_speaker(std::span<const float> hop) noexcept;
    // The processing thread holds the route's converters.
    bool holds_converters() const { return held_ != nullptr; }

private:
    std::shared_ptr<ConvertersRing> from_route_;
    std::shared_ptr<ConvertersRing> back_;
    std::shared_ptr<RouteCtl> ctl_;
    std::unique_ptr<RouteConverters> held_;
    bool fed_ = false;
};

// The control side's handle on the room playback thread.
class RouteHelper {
public:
    static constexpr auto kLogTarget = "audio_engine::room::route";

    // Starts "vlmx-route"; none (and an error logged) when no thread can be
    // started. `dsp_finished` tells whether the processing thread has ended.
    static std::optional<RouteHelper> spawn(std::shared_ptr<RouteCtl> ctl,
                                            std::unique_ptr<RouteOpener> opener, std::size_t hop,
                                            std::shared_ptr<ConvertersRing> to_dsp,
                                            std::shared_ptr<ConvertersRing> back,
                                            std::function<bool()> dsp_finished);

    RouteHelper(RouteHelper&&) noexcept;
    // Stops the thread this helper had (as the destructor does), then takes the other's.
    RouteHelper& operator=(RouteHelper&& other);
    // Stops the thread like stop() with 2.5 s when it is still running.
    ~RouteHelper();

    // Open the route in speaker tiles, close it otherwise.
    void set_wanted(bool speaker_tiles);
    // Ends the thread (closing the route), waiting at most `limit`; a thread
    // that does not end in time is detached with a warning.
    void stop(std::chrono::nanoseconds limit) &&;

    const std::shared_ptr<RouteCtl>& ctl() const { return ctl_; }

private:
    struct Thread;
    RouteHelper(std::shared_ptr<RouteCtl> ctl, std::unique_ptr<Thread> thread);
    void stop_now(std::chrono::nanoseconds limit);

    std::shared_ptr<RouteCtl> ctl_;
    std::unique_ptr<Thread> thread_;
};

}  // namespace audio_engine::room::route
