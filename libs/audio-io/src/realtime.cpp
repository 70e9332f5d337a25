/*
 * Moves the calling thread to SCHED_FIFO and can undo it: promote_current_thread() saves the old
 * policy and priority in a RealtimeGuard, whose destructor puts them back. promote_io_thread()
 * builds on it for threads that stay promoted, disarming the guard on success and logging a
 * warning on failure. A failed promotion leaves the scheduling as it was.
 */
#include "audio_io/realtime.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include <vlmx/log.hpp>

#include "audio_core/pipeline/sample_rate.hpp"

namespace audio_io::realtime {
namespace {

// High enough to run ahead of ordinary desktop work, well below the sound
// server's own real-time threads.
constexpr int kPriority = 10;

}  // namespace

// The source is disarmed, so a promotion is undone once, by the last guard to hold it.
RealtimeGuard::RealtimeGuard(RealtimeGuard&& other) noexcept
    : active_(std::exchange(other.active_, false)), policy_(other.policy_), priority_(other.priority_) {}

RealtimeGuard& RealtimeGuard::operator=(RealtimeGuard&& other) noexcept {
    if (this != &other) {
        this->~RealtimeGuard();
        active_ = std::exchange(other.active_, false);
        policy_ = other.policy_;
        priority_ = other.priority_;
    }
    return *this;
}

// Acts on whichever thread runs it, so an active guard must be destroyed on the thread that was
// promoted. A failed restore is only logged, since a destructor has no way to return it.
RealtimeGuard::~RealtimeGuard() {
    if (!active_) return;
    active_ = false;
    sched_param param{};
    param.sched_priority = priority_;
    if (const int rc = pthread_setschedparam(pthread_self(), policy_, &param); rc != 0) {
        vlmx::log::debug("audio_io::realtime", "could not restore thread priority: {}", std::strerror(rc));
    }
}

std::expected<RealtimeGuard, std::string> promote_current_thread(std::uint64_t hop, std::uint32_t rate) {
    (void)hop;  // the period matters only to schedulers that take one
    // The rate is checked but does not influence the priority that is requested.
    if (rate == 0) return std::unexpected(std::string("sample rate is zero"));
    RealtimeGuard guard;
    sched_param previous{};
    if (const int rc = pthread_getschedparam(pthread_self(), &guard.policy_, &previous); rc != 0) {
        return std::unexpected(std::string(std::strerror(rc)));
    }
    guard.priority_ = previous.sched_priority;
    sched_param param{};
    param.sched_priority = std::min(kPriority, sched_get_priority_max(SCHED_FIFO));
    // Typically refused with EPERM when the process lacks the privilege or resource limit for
    // real-time scheduling.
    if (const int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param); rc != 0) {
        return std::unexpected(std::string(std::strerror(rc)));
    }
    // From here on, destroying the guard restores the saved policy and priority.
    guard.active_ = true;
    return guard;
}

}  // namespace audio_io::realtime

namespace audio_io::realtime {

std::string unavailable_text(const std::string& why) { return "real-time priority unavailable: " + why; }

std::expected<void, std::string> promote_io_thread(std::string_view thread) {
    auto promoted = promote_current_thread(0, audio_core::pipeline::kSampleRate);
    if (!promoted) {
        vlmx::log::warn("audio_io::realtime", "{} ({})", unavailable_text(promoted.error()), thread);
        return std::unexpected(std::move(promoted.error()));
    }
    // The thread ends with its connection: its priority is not given back.
    promoted->active_ = false;
    return {};
}

}  // namespace audio_io::realtime
