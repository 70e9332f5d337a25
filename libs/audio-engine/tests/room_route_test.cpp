// The room playback route on simulated devices: the playback thread opens
// and closes, the test thread plays the processing thread's part.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "audio_engine/room/route.hpp"
#include "audio_engine/sim_route.hpp"
#include "audio_io/path.hpp"
#include "vlmx/log.hpp"
#include "vlmx/testing/alloc_counter.hpp"

namespace {

using namespace audio_engine::room::route;
using audio_engine::sim::SimDevices;
using audio_engine::sim::SimRoute;
using audio_engine::sim::SimSpeaker;
using audio_engine::sim::SimSpkRet;
using audio_io::device::BufferSizeRange;
using audio_io::device::DeviceInfo;
using namespace std::chrono_literals;

// One hop, 10 ms at 48 kHz.
constexpr std::size_t kHop = 480;

// Waits up to `limit` for `condition`.
template <typename F>
bool eventually(F condition, std::chrono::milliseconds limit = 2000ms) {
    // The condition is tested before the clock, so it runs at least once. It may have side
    // effects: several tests call feed.maintain() in it, which then runs about once per
    // millisecond on the test thread.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The offset is the position in the running tone, so that blocks made one after the other join
// without a jump.
std::vector<float> sine(std::size_t n, std::size_t offset) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = 0.5f *
                 static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * double(offset + i) / 48000.0));
    return out;
}

float peak(std::span<const float> x) {
    float p = 0.0f;
    for (float v : x) p = std::max(p, std::abs(v));
    return p;
}

// Warnings logged while a test runs.
struct LogCapture {
    // The sink is a plain function without a context pointer, so its state has to be static. The
    // mutex is needed because the playback thread logs while the test reads.
    static inline std::mutex mutex;
    static inline std::vector<std::string> lines;
    vlmx::log::Sink previous;
    // The lines outlive each capture, so they are cleared here; otherwise a test could pass on a
    // message from an earlier one.
    LogCapture() : previous(vlmx::log::set_sink(&LogCapture::sink)) {
        std::lock_guard lock(mutex);
        lines.clear();
    }
    ~LogCapture() { vlmx::log::set_sink(previous); }
    static void sink(vlmx::log::Level, std::string_view, std::string_view message) {
        std::lock_guard lock(mutex);
        lines.emplace_back(message);
    }
    // Matches the whole message, not a part of it.
    static bool has(const std::string& text) {
        std::lock_guard lock(mutex);
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }
};

// An opener that counts its calls and fails, or hands on to a simulated one.
class CountingOpener final : public RouteOpener {
public:
    // The counter is shared because the opener moves into the helper, while the test goes on
    // reading the count. A null inner opener makes each opening fail.
    CountingOpener(std::shared_ptr<std::atomic<int>> calls, std::unique_ptr<RouteOpener> inner)
        : calls_(std::move(calls)), inner_(std::move(inner)) {}
    std::expected<OpenedRoute, std::string> open(std::size_t hop) override {
        // Counted before the outcome is known, so that failed attempts show up in the retry test.
        ++*calls_;
        if (!inner_) return std::unexpected(std::string("no such device"));
        return inner_->open(hop);
    }

private:
    std::shared_ptr<std::atomic<int>> calls_;
    std::unique_ptr<RouteOpener> inner_;
};

// A route on simulated devices with the processing thread's end in the test.
struct SimRouteRig {
    SimDevices devices;
    std::shared_ptr<RouteCtl> ctl = std::make_shared<RouteCtl>();
    RouteRings rings = make_route_rings();
    // The feed and the helper share both rings: to_dsp carries the converters to the processing
    // thread, and back returns them to the playback thread.
    RouteFeed feed{rings.to_dsp, rings.back, ctl};
    std::shared_ptr<std::atomic<int>> opens = std::make_shared<std::atomic<int>>(0);
    // Tells the helper that no more hops will run. The flag is shared with the callback, so it
    // stays valid even if a detached thread outlives the rig.
    std::shared_ptr<std::atomic<bool>> dsp_done = std::make_shared<std::atomic<bool>>(false);
    std::optional<RouteHelper> helper;

    explicit SimRouteRig(bool working = true) {
        std::unique_ptr<RouteOpener> inner;
        if (working) inner = std::make_unique<SimRoute>(audio_engine::config::EngineConfig{}, devices);
        // The helper starts its own thread. From here on the opener belongs to it, and the test
        // reaches the route only through ctl, the rings and the counter.
        helper = RouteHelper::spawn(ctl, std::make_unique<CountingOpener>(opens, std::move(inner)), kHop,
                                    rings.to_dsp, rings.back, [done = dsp_done] { return done->load(); });
    }
    ~SimRouteRig() {
        dsp_done->store(true);  // nobody runs hops any more: no waiting for a box
        if (helper) std::move(*helper).stop(2500ms);
    }

    // One hop of the processing thread: meeting audio in, the same out to the speaker.
    bool hop(std::vector<float>& out) {
        // maintain() comes first because it takes over new converters and hands back those asked
        // for. Only then is it settled whether this hop has converters to work with.
        feed.maintain();
        const bool audio = feed.pull_playback(out);
        feed.push_speaker(out);
        return audio;
    }
};

}  // namespace

// The uid wins over the name, with or without the backend prefix, and must match as a whole. A
// longer id such as "xcom..." or one ending in ".monitor" does not count, nor does a name that
// merely contains the expected words.
TEST(RouteDevices, FindsTheSpeakerReturnByUidThenByName) {
    const auto in = [](std::string id, std::string name) {
        return DeviceInfo{std::move(id), std::move(name), std::nullopt, audio_io::device::Direction::Input,
                          false};
    };
    const std::vector<DeviceInfo> by_uid{in("pulseaudio:mic", "Mic"),
                                         in("pulseaudio:x", std::string(kMeetingAudioName)),
                                         in("pulseaudio:com.vellumix.spkret", "Vellumix Speaker Return")};
    // Index 1 already has the right name, but the uid at index 2 takes precedence.
    EXPECT_EQ(find_speaker_return(by_uid), 2u);
    const std::vector<DeviceInfo> bare{in("com.vellumix.spkret", "x")};
    EXPECT_EQ(find_speaker_return(bare), 0u);
    const std::vector<DeviceInfo> by_name{in("pulseaudio:xcom.vellumix.spkret", "A"),
                                          in("pulseaudio:x", std::string(kMeetingAudioName))};
    EXPECT_EQ(find_speaker_return(by_name), 1u);
    const std::vector<DeviceInfo> none{in("pulseaudio:com.vellumix.spkret.monitor", "Monitor"),
                                       in("pulseaudio:y", "Vellumix (meeting audio)")};
    EXPECT_EQ(find_speaker_return(none), std::nullopt);
}

TEST(RouteDevices, SpeakerFillTargetIsOneBufferPlusThreeMsAtLeastFive) {
    struct Case {
        std::uint32_t frames, rate;
        std::optional<BufferSizeRange> range;
        float want;
    };
    // Without a known range the buffer counts double, 512 frames. A range starting at 512 raises
    // 256 to that minimum. The last case comes to 0.33 + 3 ms and is lifted to the floor of 5.
    for (const Case& c : {Case{256, 48000, BufferSizeRange{64, 4096}, 256.0f / 48.0f + 3.0f},
                          Case{256, 48000, std::nullopt, 512.0f / 48.0f + 3.0f},
                          Case{256, 48000, BufferSizeRange{512, 4096}, 512.0f / 48.0f + 3.0f},
                          Case{32, 96000, BufferSizeRange{16, 64}, 5.0f}}) {
        EXPECT_NEAR(speaker_fill_target_ms(c.frames, c.rate, c.range), c.want, 1e-4)
            << c.frames << " " << c.rate;
    }
}

// Drives the reader directly, with the test as the device side: push_interleaved fills the ring
// and pull takes one hop.
TEST(SpkIn, StaysSilentUntilHalfAHopIsBufferedAndTrimsAGrownBacklog) {
    auto path = audio_io::build_input_path(48000, 1, {audio_io::BufferRequest::default_size(), kHop, 500.0f});
    ASSERT_TRUE(path.has_value());
    // The output side is fixed at one hop, so the number of input samples used per pull can vary
    // with the ratio.
    auto resampler = audio_io::resample::mono_sinc(kHop, audio_io::resample::FixedSide::Output, 1.0, 1.005);
    ASSERT_TRUE(resampler.has_value());
    SpkIn reader(std::move(path->converter), std::move(*resampler));
    std::vector<float> out(kHop, 1.0f);

    // One hop is not enough: the resampler needs a hop and half a hop must wait beyond it.
    path->sink.push_interleaved<float>(sine(kHop, 0));
    // 480 samples are waiting, but about 480 + 240 are needed. The output was filled with ones, so
    // the zero peak shows that pull wrote silence and did not just return.
    EXPECT_FALSE(reader.pull(out));
    EXPECT_EQ(peak(out), 0.0f);
    path->sink.push_interleaved<float>(sine(kHop, kHop));
    // Now 960 samples are buffered, which is above the start level, and the reader begins to run.
    EXPECT_TRUE(reader.pull(out));
    EXPECT_TRUE(reader.running());

    // Less than the resampler needs is left: an underrun stops it until the backlog is back.
    EXPECT_FALSE(reader.pull(out));
    EXPECT_FALSE(reader.running());

    // A backlog far above the target is cut back in whole hops.
    path->sink.push_interleaved<float>(sine(10 * kHop, 0));
    EXPECT_TRUE(reader.pull(out));
    // Ten hops went in. Without the trim about nine would remain after this pull, and the speaker
    // would lag by that much for good.
    EXPECT_LE(reader.backlog(), 2.0 * kHop);
    EXPECT_GT(peak(out), 0.1f);
}

// Runs a full session: open, play, give the converters back, close, and open again. The test
// thread stands in for the processing thread, so nothing is taken over or returned until it calls
// maintain().
TEST(Route, MeetingAudioReachesTheSpeakerAndSingleAudioGivesTheBoxBackWithinAHop) {
    SimRouteRig rig;
    ASSERT_TRUE(rig.helper.has_value());
    const SimSpkRet spkret(rig.devices);
    const SimSpeaker speaker(rig.devices);
    rig.helper->set_wanted(true);
    // The route opens on the playback thread, so the test waits for the published info before it
    // pushes audio.
    ASSERT_TRUE(eventually([&] { return rig.ctl->info().output == "simulated speaker"; }));
    EXPECT_EQ(rig.ctl->info(), (RouteInfo{"simulated meeting audio", "simulated speaker", std::nullopt}));

    std::vector<float> out(kHop);
    std::vector<float> played(kHop);
    // The tone and the buffers are made before the allocation count starts, so that the loop below
    // measures the hop and not the test's own setup.
    const std::vector<float> tone = sine(60 * kHop, 0);
    bool reached = false;
    vlmx::testing::AllocationScope allocations;
    for (std::size_t n = 0; n < 60 && !reached; ++n) {
        // push() fails when no route is attached, so this also checks that the session stays open.
        ASSERT_TRUE(spkret.push(std::span(tone).subspan(n * kHop, kHop)));
        rig.hop(out);
        speaker.fill(played);
        reached = peak(played) > 0.2f;
    }
    EXPECT_TRUE(reached) << "the meeting audio never reached the simulated speaker";
    EXPECT_EQ(allocations.count(), 0u) << "the processing thread's part allocated";
    EXPECT_TRUE(rig.feed.holds_converters());
    EXPECT_TRUE(rig.ctl->speaker_fed.load());

    rig.helper->set_wanted(false);
    // Closing is a handshake: the helper raises give_back, the next maintain() returns the
    // converters, and only after that does the helper clear the info.
    ASSERT_TRUE(eventually([&] { return rig.ctl->give_back.load(); }));
    rig.feed.maintain();
    EXPECT_FALSE(rig.feed.holds_converters());
    EXPECT_FALSE(rig.ctl->in_dsp.load());
    ASSERT_TRUE(eventually([&] { return rig.ctl->info().output.empty(); }));
    EXPECT_EQ(rig.ctl->info(), RouteInfo{});
    EXPECT_FALSE(spkret.push(sine(kHop, 0))) << "closing the route detaches the room ends";

    // Wanted again: a new session reaches the processing thread.
    rig.helper->set_wanted(true);
    // maintain() has to run inside the wait, since it is the call that takes the new converters
    // from the ring.
    ASSERT_TRUE(eventually([&] {
        rig.feed.maintain();
        return rig.feed.holds_converters();
    }));
    // One opening for each of the two sessions, with no extra attempt in between.
    EXPECT_EQ(rig.opens->load(), 2);
}

TEST(Route, AFailedOpeningIsShownAndRetriedEveryTwoSeconds) {
    LogCapture log;
    SimRouteRig rig(false);
    rig.helper->set_wanted(true);
    ASSERT_TRUE(eventually([&] { return rig.ctl->info().error.has_value(); }));
    EXPECT_EQ(rig.ctl->info().error, "no such device");
    EXPECT_TRUE(log.has("room playback: no such device"));
    // Still short of the two-second retry interval, so the count must stay at one. The wait below
    // ends about three seconds after the failure, which leaves a second to spare.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(rig.opens->load(), 1);
    ASSERT_TRUE(eventually([&] { return rig.opens->load() == 2; }, 1500ms));
    // Single audio clears the error.
    rig.helper->set_wanted(false);
    // Checked without a wait: the error must be gone as soon as set_wanted(false) returns.
    EXPECT_EQ(rig.ctl->info().error, std::nullopt);
}

// The converters have one owner at a time. While the old ones are still out, a new session must
// not start, even when the route is wanted again.
TEST(Route, ConvertersThatNeverComeBackHoldOffTheNextSession) {
    LogCapture log;
    SimRouteRig rig;
    rig.helper->set_wanted(true);
    ASSERT_TRUE(eventually([&] {
        rig.feed.maintain();
        return rig.feed.holds_converters();
    }));
    // The processing thread has ended: no waiting for the box.
    rig.dsp_done->store(true);
    const auto asked = std::chrono::steady_clock::now();
    rig.helper->set_wanted(false);
    ASSERT_TRUE(eventually([&] { return rig.ctl->info().output.empty(); }));
    // The bound shows that the helper consults the done callback and does not sit out a longer
    // wait for the converters.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 500ms);
    EXPECT_TRUE(log.has("the processing thread did not return the room playback converters"));

    rig.helper->set_wanted(true);
    std::this_thread::sleep_for(200ms);
    // 200 ms is ample for an opening on simulated devices, so a count of one means the helper is
    // holding back.
    EXPECT_EQ(rig.opens->load(), 1) << "a new session started while the old box was out";
    rig.feed.maintain();  // the box comes back late
    EXPECT_FALSE(rig.feed.holds_converters());
    ASSERT_TRUE(eventually([&] { return rig.opens->load() == 2; }));
}

TEST(Route, ABoxStillQueuedWhenTheRouteClosesIsTakenBack) {
    SimRouteRig rig;
    rig.helper->set_wanted(true);
    // The box is in the ring but not yet taken, because the test has not called maintain().
    ASSERT_TRUE(eventually([&] { return rig.rings.to_dsp->available() == 1; }));
    rig.helper->set_wanted(false);
    // The processing thread runs its next hop only now: the stale box goes back.
    ASSERT_TRUE(eventually([&] { return rig.ctl->give_back.load(); }));
    // One maintain() call has to deal with both the queued box and the request to return it,
    // without keeping the box.
    rig.feed.maintain();
    EXPECT_FALSE(rig.feed.holds_converters());
    // give_back must drop as well; if it stayed set, the next session's converters would be asked
    // for at once.
    ASSERT_TRUE(eventually([&] { return rig.ctl->info().output.empty() && !rig.ctl->give_back.load(); }));
    rig.helper->set_wanted(true);
    ASSERT_TRUE(eventually([&] {
        rig.feed.maintain();
        return rig.feed.holds_converters();
    }));
}

TEST(Route, StopDetachesAThreadThatDoesNotEndInTime) {
    LogCapture log;
    class SlowOpener final : public RouteOpener {
    public:
        // The flag is shared because the detached thread still reads it after stop() has returned.
        explicit SlowOpener(std::shared_ptr<std::atomic<bool>> release) : release_(std::move(release)) {}
        std::expected<OpenedRoute, std::string> open(std::size_t) override {
            while (!release_->load()) std::this_thread::sleep_for(1ms);
            return std::unexpected(std::string("slow"));
        }

    private:
        std::shared_ptr<std::atomic<bool>> release_;
    };
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto ctl = std::make_shared<RouteCtl>();
    auto rings = make_route_rings();
    auto helper = RouteHelper::spawn(ctl, std::make_unique<SlowOpener>(release), kHop, rings.to_dsp,
                                     rings.back, [] { return false; });
    ASSERT_TRUE(helper.has_value());
    helper->set_wanted(true);
    // Gives the helper's thread time to enter open(), where it stays until released.
    std::this_thread::sleep_for(50ms);
    const auto start = std::chrono::steady_clock::now();
    // stop() can wait only 100 ms here, since the thread is blocked in the opener. The one-second
    // bound below leaves room for a slow machine.
    std::move(*helper).stop(100ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_TRUE(log.has("the room playback thread did not stop in time; detaching it"));
    // Lets the blocked opener return, so that the thread does not run on into later tests.
    release->store(true);
    std::this_thread::sleep_for(100ms);  // the detached thread ends on its own
}
