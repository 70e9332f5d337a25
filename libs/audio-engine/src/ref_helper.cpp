/*
 * Runs system audio capture on a helper thread and lends its reader, wrapped in a converter, to
 * the processing thread. run() repeats step(), which follows the flags, starts or ends a session,
 * builds the converter and publishes the state. The reader is either in session_ or inside a
 * converter that travels out through to_worker and back through from_worker; the session number
 * tells which session a returning converter belongs to. RefHelper owns the thread and stops it
 * through the shared flags.
 */
#include "audio_engine/ref_helper.hpp"

#include <fmt/format.h>

#include "audio_core/device_names.hpp"
#include "vlmx/log.hpp"
#include "vlmx/thread_name.hpp"

namespace audio_engine::ref_helper {

namespace {

using shared::ReferenceState;
using system_audio_capture::status::CaptureState;
using namespace std::chrono_literals;

constexpr std::string_view kLog = "audio_engine::reference";
constexpr std::string_view kActive = "Echo cancellation reference is active";

// Stopped counts as a failure, because a session that is still polled is meant to be capturing.
// States without a case of their own count as unsupported.
ReferenceState map_state(CaptureState state) {
    switch (state) {
        case CaptureState::Starting:
            return ReferenceState::Starting;
        case CaptureState::Running:
            return ReferenceState::Active;
        case CaptureState::NeedsPermission:
            return ReferenceState::PermissionDenied;
        case CaptureState::Failed:
        case CaptureState::Stopped:
            return ReferenceState::Failed;
        default:
            return ReferenceState::Unsupported;
    }
}

// Text made only of whitespace comes back empty, which lets warn_state() put "unknown reason" in
// its place.
std::string trimmed(std::string_view text) {
    const auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string_view::npos) return {};
    const auto end = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(begin, end - begin + 1));
}

}  // namespace

// The ring stores bare pointers, so whatever is still queued has to be popped into a box to be
// deleted.
ConverterRing::~ConverterRing() {
    while (pop()) {
    }
}

// Null means that the ring took the converter. A full ring gives the same box back, and the caller
// still owns it.
ConverterBox ConverterRing::push(ConverterBox box) {
    ref_converter::ReferenceConverter* raw = box.get();
    // The box lets go only once the ring has accepted the pointer. From then on the other side may
    // already own the object, so it must not be touched here.
    if (!ring_.push_one(raw)) return box;
    (void)box.release();
    return nullptr;
}

ConverterBox ConverterRing::pop() {
    ref_converter::ReferenceConverter* raw = nullptr;
    if (!ring_.pop_one(raw)) return nullptr;
    return ConverterBox(raw);
}

std::string echo_warning_permission_denied(std::string_view detail) {
    // There is no such permission on Linux; the text keeps its place for a
    // capture layer that reports one.
    const std::string text =
        "Echo cancellation needs System Audio Recording permission. Allow it in the desktop's privacy "
        "settings; it "
        "takes effect without a restart.";
    std::string lower(detail);
    // The cast matters for bytes above 0x7F, as in UTF-8 text: tolower() is undefined for negative
    // values other than EOF.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("not determined") != std::string::npos) return text + " (not determined yet)";
    return text;
}

std::vector<std::string> Helper::exclude_list() const {
    std::vector<std::string> list = system_audio_capture::status::default_exclude_devices();
    if (const auto current = init_.shared->current()) {
        const std::string& output = current->output_info.name;
        // The current output joins the default list only if it has a name and is not a
        // loudspeaker.
        if (!output.empty() && !audio_core::device_names::is_loudspeaker_output(output))
            list.push_back(output);
    }
    return list;
}

void Helper::publish(ReferenceState state, std::string message,
                     std::optional<system_audio_capture::status::CaptureStatus> capture) {
    shared::RefSnapshot snapshot;
    snapshot.state = state;
    snapshot.message = std::move(message);
    if (capture) {
        snapshot.device = capture->source;
        snapshot.rate = capture->sample_rate;
    }
    auto& echo = init_.shared->echo;
    // Without a capture both figures go back to 0, so values of an ended session do not linger.
    // The latency turns from nanoseconds to milliseconds: 12,500,000 becomes 12.5.
    echo.capture_latency_ms.store(capture ? static_cast<double>(capture->output_latency_ns) / 1e6 : 0.0);
    echo.buffer_frames.store(capture ? capture->buffer_frames : 0);
    // Moved last, since the device, the rate and the two figures above are read from it.
    snapshot.capture = std::move(capture);
    echo.set_snapshot(std::move(snapshot));
}

void Helper::take_back_returned() {
    bool any = false;
    while (ConverterBox box = init_.from_worker->pop()) {
        any = true;
        // Only a converter of the running session gives its reader back, and step() can then build
        // a new one, for instance after a rate change. One from an earlier session is destroyed at
        // the end of the loop body.
        if (session_ && !session_->reader && box->session() == session_->number) {
            session_->reader.emplace(std::move(*box).into_reader());
        }
    }
    // The request has been answered once a converter is back. If the flag stayed up, maintain()
    // would return the next converter as soon as it took it.
    if (any) {
        init_.flags->return_converter.store(false);
        return_pending_ = false;
    }
}

void Helper::end_session() {
    if (!session_) return;
    // The local object keeps the capture handle alive through the wait below; it is released when
    // this function returns.
    Session session = std::move(*session_);
    session_.reset();
    // A missing reader means that a converter has it, either queued in to_worker or held by the
    // processing thread. maintain() gives back either one while the flag is up.
    if (!session.reader) {
        init_.flags->return_converter.store(true);
        const auto deadline = std::chrono::steady_clock::now() + 1s;
        bool back = false;
        while (!back && std::chrono::steady_clock::now() < deadline) {
            while (ConverterBox box = init_.from_worker->pop()) {
                // Leftovers of earlier sessions are popped and destroyed here too, but only this
                // session's number ends the wait.
                if (box->session() == session.number) back = true;
            }
            if (!back) std::this_thread::sleep_for(1ms);
        }
        if (back) {
            init_.flags->return_converter.store(false);
        } else {
            // The request stands: the processing thread hands the stale
            // converter back when it next looks, and until then it could
            // not take a new one.
            vlmx::log::warn(kLog, "the processing thread did not return the reference converter");
            return_pending_ = true;
        }
    }
    last_state_ = ReferenceState::Idle;
}

bool Helper::default_output_blocked() {
    const auto now = std::chrono::steady_clock::now();
    // With a session running or an output blocked, the name is looked up at most once a second and
    // the last verdict stands in between. With neither, every call checks, because a capture is
    // about to start.
    const bool throttled = (session_ || blocked_output_) && checked_at_ && now - *checked_at_ < 1s;
    if (throttled) return blocked_output_.has_value();
    checked_at_ = now;
    const auto name = init_.default_output_name ? init_.default_output_name() : std::nullopt;
    const auto patterns = exclude_list();
    // An unknown default output does not block capture.
    if (!name || !system_audio_capture::status::matches_any(*name, patterns)) {
        blocked_output_.reset();
        return false;
    }
    end_session();
    // The check repeats about every second while the output stays blocked, so the warning is added
    // only when the device name changes.
    if (blocked_output_ != name) {
        init_.shared->remove_warning(kActive);
        init_.shared->add_warning(
            fmt::format("Echo cancellation reference: the system default output is the virtual microphone "
                        "device ({}); the tap "
                        "would carry the processed microphone",
                        *name));
        warned_ = true;
    }
    blocked_output_ = name;
    // This has to follow end_session(), which sets last_state_ to Idle.
    last_state_ = ReferenceState::Failed;
    publish(ReferenceState::Failed,
            fmt::format("the system default output is the virtual microphone device ({})", *name));
    return true;
}

void Helper::warn_state(ReferenceState state, const std::string& message) {
    // step() comes here on every 25 ms pass with a session, so only a change of state may add a
    // warning. A failure that lasts is reported once.
    if (state == last_state_) return;
    last_state_ = state;
    auto& shared = *init_.shared;
    switch (state) {
        case ReferenceState::PermissionDenied:
            shared.remove_warning(kActive);
            shared.add_warning(echo_warning_permission_denied(message));
            warned_ = true;
            break;
        case ReferenceState::Unsupported:
            shared.remove_warning(kActive);
            shared.add_warning(
                fmt::format("Echo cancellation is not supported on this system ({}); the microphone passes "
                            "through unchanged.",
                            message));
            warned_ = true;
            break;
        case ReferenceState::Failed: {
            const std::string reason = trimmed(message);
            shared.remove_warning(kActive);
            shared.add_warning(fmt::format("Echo cancellation: system audio capture failed ({}); retrying",
                                           reason.empty() ? "unknown reason" : reason));
            warned_ = true;
            break;
        }
        case ReferenceState::Active:
            // Recovery is announced only after an earlier warning; an ordinary start stays silent.
            if (warned_) {
                warned_ = false;
                shared.add_warning(std::string(kActive));
            }
            break;
        default:
            break;
    }
}

// Does one pass and returns how long run() may rest before the next. Returned converters are
// collected first, so that the rest of the pass sees the reader and return_pending_ up to date.
std::chrono::milliseconds Helper::step() {
    take_back_returned();
    const HelperFlags& flags = *init_.flags;
    if (!flags.wanted.load()) {
        const bool had = session_.has_value();
        end_session();
        blocked_output_.reset();
        checked_at_.reset();
        last_state_ = ReferenceState::Idle;
        publish(ReferenceState::Idle, {});
        // The long rest applies once there was nothing left to end, so a new request can wait up
        // to about 250 ms.
        return had ? 25ms : 250ms;
    }
    if (!flags.has_echo.load()) {
        constexpr std::string_view kUnavailable = "echo cancellation is not available in this pipeline";
        if (!unavailable_warned_) {
            unavailable_warned_ = true;
            init_.shared->add_warning(std::string(kUnavailable));
        }
        publish(ReferenceState::Idle, std::string(kUnavailable));
        return 25ms;
    }
    if (init_.guard_default_output && default_output_blocked()) return 25ms;

    if (!session_) {
        system_audio_capture::status::CaptureConfig config;
        config.exclude_devices = exclude_list();
        config.buffer_frames = init_.reference_buffer_frames;
        config.allow_permission_prompt = init_.allow_permission_prompt;
        auto [handle, reader] = init_.backend->start(std::move(config));
        // Each session gets a new number, by which its converters are told from those of an ended
        // one.
        session_.emplace(Session{std::move(handle), std::move(reader), ++sessions_});
        last_state_ = ReferenceState::Starting;
    }

    auto status = session_->handle->status();
    const ReferenceState mapped = map_state(status.state);
    // The reader is present only while no converter of this session is out, so there is never a
    // second one. A rate of 0 gives nothing to convert from yet. While a return is pending, the
    // processing thread would hand a new converter straight back.
    if (status.state == CaptureState::Running && session_->reader && status.sample_rate != 0 &&
        !return_pending_) {
        auto converter = ref_converter::ReferenceConverter::create(*std::move(session_->reader),
                                                                   init_.settings, session_->number);
        // Moving from the optional leaves it engaged, so it is emptied by hand; the tests for a
        // missing reader depend on that.
        session_->reader.reset();
        if (!converter) {
            vlmx::log::warn(kLog, "cannot build the reference converter: {}", converter.error().second);
            // The error carries the reader back, so the next pass can try again with the same
            // session.
            session_->reader.emplace(std::move(converter.error().first));
        } else {
            auto box = std::make_unique<ref_converter::ReferenceConverter>(std::move(*converter));
            // If the ring is full, the converter is taken apart for its reader and built again on
            // a later pass.
            if (ConverterBox back = init_.to_worker->push(std::move(box))) {
                session_->reader.emplace(std::move(*back).into_reader());
            }
        }
    }
    // Copied because status is moved away in the next call, while warn_state() still needs the
    // text.
    const std::string message = status.message;
    publish(mapped, message, std::move(status));
    warn_state(mapped, message);
    return 25ms;
}

void Helper::run() {
    while (!init_.flags->stop.load()) {
        const auto park = step();
        const auto until = std::chrono::steady_clock::now() + park;
        while (!init_.flags->stop.load() && std::chrono::steady_clock::now() < until) {
            // The rest is cut into slices of at most 5 ms, so that a stop does not have to wait
            // out a 250 ms park.
            std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(park, 5ms));
        }
    }
    end_session();
    publish(ReferenceState::Idle, {});
}

std::unique_ptr<RefHelper> RefHelper::spawn(HelperInit init) {
    std::unique_ptr<RefHelper> helper(new RefHelper);
    helper->flags_ = init.flags;
    // Shared with the thread rather than owned by this object, because a detached thread still
    // writes to it after the object is gone.
    helper->finished_ = std::make_shared<std::atomic<bool>>(false);
    try {
        helper->thread_ = std::thread([init = std::move(init), finished = helper->finished_]() mutable {
            vlmx::set_current_thread_name("vlmx-ref");
            try {
                // The Helper is a temporary, so it is destroyed before finished is set. An
                // exception that left the thread function would end the whole process.
                Helper(std::move(init)).run();
            } catch (const std::exception& e) {
                vlmx::log::error(kLog, "the echo reference thread failed: {}", e.what());
            }
            finished->store(true);
        });
    } catch (const std::system_error& e) {
        vlmx::log::error(kLog, "cannot spawn the echo reference thread: {}", e.what());
        // The helper dropped here has no joinable thread, so its destructor only raises the stop
        // flag.
        return nullptr;
    }
    return helper;
}

RefHelper::~RefHelper() {
    flags_->stop.store(true);
    if (!thread_.joinable()) return;
    // The limit leaves room for the second that end_session() may spend waiting for the converter.
    const auto deadline = std::chrono::steady_clock::now() + 3500ms;
    while (!finished_->load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    if (finished_->load()) {
        thread_.join();
    } else {
        vlmx::log::warn(kLog, "the echo reference thread did not stop in time; detaching it");
        // The thread works on its own copies of the init data and of finished, so it does not use
        // this object. Destroying a thread that is still joinable would terminate the process.
        thread_.detach();
    }
}

}  // namespace audio_engine::ref_helper
