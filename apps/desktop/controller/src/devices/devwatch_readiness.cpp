/*
 * Brings the audio devices up at start and keeps the list current afterwards. run_audio_init()
 * lists the devices, retrying with growing delays, then fills the cache, moves the status to Ready
 * and starts watching. Later changes set a due time; begin_due_reread() claims a pass when that
 * time has come, and reread() refreshes the cache and reports differences. Readiness holds the
 * shared state, with separate mutexes for the status, cache, ids and due time, while an atomic
 * flag keeps re-reads from overlapping.
 */
#include "controller/devices/devwatch_readiness.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

namespace devwatch {
namespace {

// The longest single sleep, and so roughly how long a stop request can go unnoticed during a retry
// delay.
constexpr std::chrono::milliseconds WAIT_STEP{100};
constexpr std::uint32_t DOUBLING_FAILURES = 5;
constexpr std::chrono::seconds LONG_DELAY{30};

void diagnostic(const std::string& line) { std::fputs(line.c_str(), stderr); }

// Waits `delay` in steps of at most WAIT_STEP; false when told to stop meanwhile.
bool wait_out(const AudioInit& init, std::chrono::milliseconds delay) {
    while (delay.count() > 0) {
        if (init.stopping()) return false;
        // The last step is cut to what remains: 250 ms is slept as 100, 100 and 50.
        const auto step = std::min(delay, WAIT_STEP);
        init.sleep(step);
        delay -= step;
    }
    return !init.stopping();
}

}  // namespace

std::chrono::seconds backoff_delay(std::uint32_t failures_in_a_row) {
    if (failures_in_a_row == 0) failures_in_a_row = 1;
    if (failures_in_a_row > DOUBLING_FAILURES) return LONG_DELAY;
    // Failures 1 to 5 give 1, 2, 4, 8 and 16 seconds; from the sixth on it is 30. Zero is raised
    // to 1 above, since the shift would otherwise wrap.
    return std::chrono::seconds(1u << (failures_in_a_row - 1));
}

std::string delay_text(std::chrono::seconds delay) { return fmt::format("{}s", delay.count()); }

std::vector<std::string> device_ids(const devices::Devices& devices) {
    std::vector<std::string> ids;
    ids.reserve(devices.inputs.size() + devices.outputs.size());
    // The prefixes keep an input and an output with the same id apart. Sorting makes two lists
    // comparable, so the same devices in another order are not taken for a change.
    for (const auto& d : devices.inputs) ids.push_back("i:" + d.id);
    for (const auto& d : devices.outputs) ids.push_back("o:" + d.id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

AudioStatus Readiness::status() const {
    std::lock_guard lock(status_mutex_);
    return status_;
}

// The status only moves forward, by numeric value, so a late Busy cannot undo Ready. The earlier
// status is returned to let the caller see whether its step was new.
AudioStatus Readiness::advance(AudioStatus to) {
    AudioStatus before;
    {
        std::lock_guard lock(status_mutex_);
        before = status_;
        if (static_cast<std::uint8_t>(to) > static_cast<std::uint8_t>(status_)) status_ = to;
    }
    status_changed_.notify_all();
    return before;
}

bool Readiness::wait_ready(std::optional<std::chrono::milliseconds> limit,
                           const std::atomic<bool>& shutting_down) {
    // A plain time point, not an optional one: GCC 12 under ThreadSanitizer
    // takes the optional's value for uninitialised here.
    const auto deadline = limit ? Clock::now() + *limit : Clock::time_point::max();
    std::unique_lock lock(status_mutex_);
    while (true) {
        // Ready is tested first, so it wins over a shutdown or a limit of zero. The loop tests
        // everything again after each wake-up, which also covers spurious ones.
        if (status_ == AudioStatus::Ready) return true;
        if (shutting_down.load()) return false;
        if (limit) {
            if (Clock::now() >= deadline) return false;
            status_changed_.wait_until(lock, deadline);
        } else {
            status_changed_.wait(lock);
        }
    }
}

// For conditions outside status_, such as shutting_down, which must be set before this call.
// Taking the mutex once means a waiter that has just tested the flag is already asleep when the
// notification comes; without that it could miss it and wait on.
void Readiness::wake_all() {
    { std::lock_guard lock(status_mutex_); }
    status_changed_.notify_all();
}

std::optional<devices::Devices> Readiness::cache() const {
    std::lock_guard lock(cache_mutex_);
    return cache_;
}

void Readiness::store_cache(devices::Devices devices) {
    std::lock_guard lock(cache_mutex_);
    cache_ = std::move(devices);
}

std::optional<std::vector<std::string>> Readiness::ids() const {
    std::lock_guard lock(ids_mutex_);
    return ids_;
}

void Readiness::store_ids(std::vector<std::string> ids) {
    std::lock_guard lock(ids_mutex_);
    ids_ = std::move(ids);
}

// Each new change replaces the due time, so a burst of events leads to one re-read after it has
// gone quiet.
void Readiness::note_devices_changed(Clock::time_point now) { set_due(now + REREAD_DEBOUNCE); }

std::optional<Clock::time_point> Readiness::due() const {
    std::lock_guard lock(due_mutex_);
    return due_;
}

void Readiness::set_due(std::optional<Clock::time_point> due) {
    std::lock_guard lock(due_mutex_);
    due_ = due;
}

bool Readiness::begin_reread() {
    bool expected = false;
    // Of several callers at once, one gets true. Whoever does must call end_reread(), or later
    // re-reads stay blocked.
    return reread_running_.compare_exchange_strong(expected, true);
}

bool Readiness::begin_due_reread(Clock::time_point now) {
    // Claim the running flag first, so that a due time is only ever cleared
    // by the caller that really starts the re-read.
    if (!begin_reread()) return false;
    std::lock_guard lock(due_mutex_);
    // A due time equal to `now` counts as reached. When it is too early the claim is given back
    // and the due time stays.
    if (!due_ || *due_ > now) {
        end_reread();
        return false;
    }
    due_.reset();
    return true;
}

void run_audio_init(AudioInit& init) {
    std::uint32_t failures = 0;
    while (true) {
        if (init.stopping()) return;
        devices::DevicesResult listed = init.source->list();
        if (!listed) {
            ++failures;
            const auto delay = backoff_delay(failures);
            diagnostic(fmt::format("the audio devices are not available yet ({}); trying again in {}\n",
                                   listed.error(), delay_text(delay)));
            // The state is sent on the first failure only. On the next one advance() already
            // returns Busy, so repeated retries do not send it again.
            if (init.readiness->advance(AudioStatus::Busy) != AudioStatus::Busy) init.send_app_state();
            if (!wait_out(init, delay)) return;
            continue;
        }
        // Cache and ids are filled before the status becomes Ready, so whoever wakes from
        // wait_ready() finds a device list.
        init.readiness->store_cache(*listed);
        init.readiness->store_ids(device_ids(*listed));
        init.on_first_devices(*listed);
        init.readiness->advance(AudioStatus::Ready);
        init.publish_ready();
        if (init.source->watch(init.on_change)) {
            init.readiness->set_watched();
            // One re-read follows shortly, for changes made while listing.
            if (init.on_change) {
                init.on_change();
            } else {
                init.readiness->note_devices_changed();
            }
        }
        return;
    }
}

// The caller must already hold the claim from begin_reread() or begin_due_reread(); both ways out
// release it.
void reread(Reread& pass) {
    devices::DevicesResult listed = pass.source->list();
    Readiness& readiness = *pass.readiness;
    if (!listed) {
        const std::uint32_t failures = readiness.count_reread_failure();
        const auto delay = backoff_delay(failures);
        diagnostic(fmt::format("could not read the device list ({}); trying again in {}\n", listed.error(),
                               delay_text(delay)));
        // A failed pass leaves the cached list and ids in place and sets its own retry time before
        // giving up the claim.
        readiness.set_due(Clock::now() + delay);
        readiness.end_reread();
        return;
    }
    readiness.reset_reread_failures();
    readiness.store_cache(*listed);
    auto ids = device_ids(*listed);
    const auto before = readiness.ids();
    // Without earlier ids there is nothing to compare, so a first list is not a change. Going from
    // {i:a} to {i:a, o:b} is one.
    const bool changed = before.has_value() && *before != ids;
    readiness.store_ids(std::move(ids));
    if (changed) pass.devices_changed();
    // Runs on each successful pass, even when the ids are the same.
    pass.recheck_output(*listed);
    readiness.end_reread();
}

}  // namespace devwatch
