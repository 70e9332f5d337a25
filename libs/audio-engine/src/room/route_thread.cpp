/*
 * Runs the thread that opens and closes the room playback devices, and the handle that starts and
 * stops it. The thread loops over flags in the shared RouteCtl: when the route is wanted it opens
 * the devices, packs the converters into a numbered box and pushes it to the processing thread
 * through one ring. To close, it raises give_back and waits for that box on the other ring before
 * it drops the devices. Failures are written to the shared info and tried again after a delay.
 * Stopping sets a flag, wakes the thread and waits a limited time, then detaches it.
 */
#include <fmt/format.h>

#include <exception>
#include <system_error>

#include "audio_engine/room/route.hpp"
#include "vlmx/log.hpp"
#include "vlmx/thread_name.hpp"

namespace audio_engine::room::route {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRetryDelay = std::chrono::seconds(2);
// How long a closing session waits for its converters before it closes the devices without them.
constexpr auto kGiveBackWait = std::chrono::seconds(1);
// The loop polls flags such as device_lost and speaker_fed that come without a wake-up here, so
// this bounds how late it notices them.
constexpr auto kIdlePark = std::chrono::milliseconds(40);
constexpr double kMaxRelativeRatio = 1.005;

// One open route: the device streams stay on this thread.
struct Session {
    std::optional<audio_io::capture::CaptureStream> meeting_stream;
    std::optional<audio_io::playback::PlaybackStream> speaker_stream;
    std::function<void()> release;
    // Number of the box sent with this session; end_session() uses it to tell this box from an
    // older one.
    std::uint64_t serial = 0;
    bool speaker_started = false;

    // The streams go first, so release() runs when neither stream exists any more. This also
    // covers a session dropped halfway through start_session().
    ~Session() {
        meeting_stream.reset();
        speaker_stream.reset();
        if (release) release();
    }

    // The message for a device that went away while the route was open.
    std::optional<std::string> lost() const {
        if (meeting_stream && meeting_stream->stats()->device_lost.load(std::memory_order_relaxed))
            return std::string("The meeting-audio device was lost.");
        if (speaker_stream && speaker_stream->stats()->device_lost.load(std::memory_order_relaxed))
            return std::string("The speaker for the room playback was lost.");
        return std::nullopt;
    }
};

// The playback thread's state.
class Helper {
public:
    Helper(std::shared_ptr<RouteCtl> ctl, std::unique_ptr<RouteOpener> opener, std::size_t hop,
           std::shared_ptr<ConvertersRing> to_dsp, std::shared_ptr<ConvertersRing> back,
           std::function<bool()> dsp_finished, std::shared_ptr<audio_io::ThreadHandle> waker)
        : ctl_(std::move(ctl)),
          opener_(std::move(opener)),
          to_dsp_(std::move(to_dsp)),
          back_(std::move(back)),
          dsp_finished_(std::move(dsp_finished)),
          waker_(std::move(waker)),
          hop_(hop) {}

    void run() {
        while (true) {
            if (ctl_->stop.load(std::memory_order_acquire)) break;
            // Popping here frees the converters on this thread. A box that arrives after
            // end_session() gave up on it settles the debt, so give_back is lowered and sessions
            // may open again.
            while (auto box = back_->pop()) {
                box.reset();
                if (outstanding_) {
                    outstanding_ = false;
                    ctl_->give_back.store(false, std::memory_order_release);
                }
            }
            // While a box is still owed, give_back stays raised, and a new box would be asked back
            // at once. No session is opened until the old one has returned.
            if (!outstanding_) step();
            waker_->park_for(kIdlePark);
        }
        end_session();
    }

private:
    void step() {
        // retry_at_ is left alone here, so switching the route off and on again does not shorten
        // the wait after a failure.
        if (!ctl_->wanted.load(std::memory_order_acquire)) {
            end_session();
            return;
        }
        if (!session_ && (!retry_at_ || Clock::now() >= *retry_at_)) start_session();
        if (session_) {
            // A device that disappeared ends the session; it is opened again
            // like after any other failure, so the route comes back with it.
            if (auto lost = session_->lost()) {
                fail(*lost);  // shown before the device names go
                end_session();
                return;
            }
        }
        // The speaker stream starts once the processing thread has fed it, not when the session
        // opens. The flag is set before the attempt, so a failed start is reported once and not
        // repeated within this session; the meeting stream runs on.
        if (session_ && !session_->speaker_started && ctl_->speaker_fed.load(std::memory_order_acquire)) {
            session_->speaker_started = true;
            if (session_->speaker_stream) {
                if (auto started = session_->speaker_stream->start(); !started) {
                    const auto text = fmt::format("Could not start the speaker for the room playback: {}.",
                                                  started.error().message());
                    vlmx::log::warn(RouteHelper::kLogTarget, "{}", text);
                    ctl_->update_info([&](RouteInfo& info) { info.error = text; });
                }
            }
        }
    }

    // Opens the devices, builds the converters, starts the meeting stream and hands the box over.
    // session_ is set only after the push succeeded, so an early return destroys the local session
    // and closes what was opened.
    void start_session() {
        auto opened = opener_->open(hop_);
        if (!opened) return fail(opened.error());
        auto resampler = audio_io::resample::mono_sinc(hop_, audio_io::resample::FixedSide::Output, 1.0,
                                                       kMaxRelativeRatio);
        if (!resampler) {
            // No Session owns the release function yet, so it has to be called by hand on this
            // path.
            if (opened->release) opened->release();
            return fail(
                fmt::format("Could not set up the meeting-audio input: {}.", resampler.error().message()));
        }
        auto session = std::make_unique<Session>();
        session->meeting_stream = std::move(opened->meeting_stream);
        session->speaker_stream = std::move(opened->speaker_stream);
        session->release = std::move(opened->release);
        auto box = std::make_unique<RouteConverters>(RouteConverters{
            SpkIn(std::move(opened->meeting), std::move(*resampler)), std::move(opened->speaker), 0});
        if (session->meeting_stream) {
            if (auto started = session->meeting_stream->start(); !started) {
                return fail(
                    fmt::format("Could not start the meeting-audio device: {}.", started.error().message()));
            }
        }
        box->serial = ++serial_;
        // A non-empty result of push() means that the box did not get into the ring. Its serial is
        // then skipped, which does no harm because serials only need to differ.
        if (to_dsp_->push(std::move(box))) return fail("The room playback queue is full.");
        session->serial = serial_;
        session_ = std::move(session);
        ctl_->update_info([&](RouteInfo& info) {
            info.error.reset();
            info.input = opened->meeting_name;
            info.output = opened->speaker_name;
        });
        retry_at_.reset();
    }

    // Publishes the error and sets the earliest time for the next attempt. It leaves session_
    // untouched; a caller with an open session has to end it.
    void fail(const std::string& message) {
        vlmx::log::warn(RouteHelper::kLogTarget, "room playback: {}", message);
        ctl_->update_info([&](RouteInfo& info) { info.error = message; });
        retry_at_ = Clock::now() + kRetryDelay;
    }

    void end_session() {
        if (!session_) return;
        auto session = std::move(session_);
        // Raised before the check below, so the processing thread is already being asked for the
        // box when the wait starts.
        ctl_->give_back.store(true, std::memory_order_release);
        const auto deadline = Clock::now() + kGiveBackWait;
        // A box still queued towards the processing thread is taken and handed
        // straight back there, so it is waited for like a held one.
        const bool with_dsp = to_dsp_->available() > 0 || ctl_->in_dsp.load(std::memory_order_acquire);
        if (with_dsp) {
            bool returned = false;
            while (!returned) {
                if (auto box = back_->pop()) {
                    // A box with another serial is left over from an earlier session. It is freed
                    // here and the wait goes on.
                    returned = box->serial == session->serial;
                    continue;
                }
                // A finished processing thread cannot return anything, so the wait ends early
                // instead of using up the full second.
                if ((dsp_finished_ && dsp_finished_()) || Clock::now() >= deadline) {
                    vlmx::log::warn(RouteHelper::kLogTarget,
                                    "the processing thread did not return the room playback converters");
                    // The devices are closed anyway. This flag keeps give_back raised and blocks
                    // new sessions until the box turns up in run().
                    outstanding_ = true;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        if (!outstanding_) ctl_->give_back.store(false, std::memory_order_release);
        session.reset();  // the devices close
        ctl_->update_info([](RouteInfo& info) {
            info.input.clear();
            info.output.clear();
        });
    }

    std::shared_ptr<RouteCtl> ctl_;
    std::unique_ptr<RouteOpener> opener_;
    std::shared_ptr<ConvertersRing> to_dsp_;
    std::shared_ptr<ConvertersRing> back_;
    std::function<bool()> dsp_finished_;
    std::shared_ptr<audio_io::ThreadHandle> waker_;
    std::unique_ptr<Session> session_;
    // Earliest time for the next attempt; empty means that a session may be opened at once.
    std::optional<Clock::time_point> retry_at_;
    std::size_t hop_;
    std::uint64_t serial_ = 0;
    bool outstanding_ = false;
};

}  // namespace

struct RouteHelper::Thread {
    std::thread thread;
    std::shared_ptr<audio_io::ThreadHandle> waker;
    // std::thread has no join with a time limit, so the thread reports its end here and stop_now()
    // polls it.
    std::shared_ptr<std::atomic<bool>> finished;
};

RouteHelper::RouteHelper(std::shared_ptr<RouteCtl> ctl, std::unique_ptr<Thread> thread)
    : ctl_(std::move(ctl)), thread_(std::move(thread)) {}

std::optional<RouteHelper> RouteHelper::spawn(std::shared_ptr<RouteCtl> ctl,
                                              std::unique_ptr<RouteOpener> opener, std::size_t hop,
                                              std::shared_ptr<ConvertersRing> to_dsp,
                                              std::shared_ptr<ConvertersRing> back,
                                              std::function<bool()> dsp_finished) {
    auto thread = std::make_unique<Thread>();
    thread->waker = std::make_shared<audio_io::ThreadHandle>();
    thread->finished = std::make_shared<std::atomic<bool>>(false);
    // The thread's lambda shares ownership of the Helper, so its state outlives this handle if the
    // thread gets detached.
    auto helper = std::make_shared<Helper>(ctl, std::move(opener), hop, std::move(to_dsp), std::move(back),
                                           std::move(dsp_finished), thread->waker);
    try {
        thread->thread = std::thread([helper, finished = thread->finished] {
            vlmx::set_current_thread_name("vlmx-route");
            // An exception leaving a thread function would end the process. Catching it also makes
            // sure that finished is set, so stop_now() does not wait out its limit.
            try {
                helper->run();
            } catch (const std::exception& e) {
                vlmx::log::error(kLogTarget, "the room playback thread failed: {}", e.what());
            } catch (...) {
                vlmx::log::error(kLogTarget, "the room playback thread failed");
            }
            finished->store(true, std::memory_order_release);
        });
    } catch (const std::system_error& e) {
        vlmx::log::error(kLogTarget, "cannot spawn the room playback thread: {}", e.what());
        return std::nullopt;
    }
    return RouteHelper(std::move(ctl), std::move(thread));
}

RouteHelper::~RouteHelper() {
    // Longer than kGiveBackWait, so a thread waiting for its converters can normally finish and be
    // joined.
    if (thread_) stop_now(std::chrono::milliseconds(2500));
}

RouteHelper::RouteHelper(RouteHelper&&) noexcept = default;

RouteHelper& RouteHelper::operator=(RouteHelper&& other) {
    if (this != &other) {
        if (thread_) stop_now(std::chrono::milliseconds(2500));
        ctl_ = std::move(other.ctl_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

void RouteHelper::set_wanted(bool speaker_tiles) {
    // The flag is stored before the wake-up, so the woken thread sees the new value. Switching off
    // also clears the last error, which would otherwise stay visible for a route nobody wants.
    ctl_->wanted.store(speaker_tiles, std::memory_order_release);
    if (!speaker_tiles) ctl_->update_info([](RouteInfo& info) { info.error.reset(); });
    if (thread_) thread_->waker->unpark();
}

void RouteHelper::stop(std::chrono::nanoseconds limit) && { stop_now(limit); }

void RouteHelper::stop_now(std::chrono::nanoseconds limit) {
    if (!thread_) return;
    // Taking the thread out of the member first makes a second call, or the destructor after
    // stop(), return at once.
    auto thread = std::move(thread_);
    ctl_->stop.store(true, std::memory_order_release);
    thread->waker->unpark();
    const auto deadline = Clock::now() + limit;
    while (!thread->finished->load(std::memory_order_acquire) && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (thread->finished->load(std::memory_order_acquire)) {
        thread->thread.join();
    } else {
        vlmx::log::warn(kLogTarget, "the room playback thread did not stop in time; detaching it");
        thread->thread.detach();
    }
}

}  // namespace audio_engine::room::route
