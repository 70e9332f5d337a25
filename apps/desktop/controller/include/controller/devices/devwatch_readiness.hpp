// Audio readiness and the device-list re-read. Until a first listing
// succeeds the start-up thread retries with a back-off and nothing lists on
// the UI's behalf; afterwards every device-list change schedules one
// debounced re-read, which tells the windows only when the set of devices
// really changed.
//
// The controller holds one Readiness through a shared pointer; its threads
// hold the Readiness and the source, and reach the controller only through
// the hooks, which hold it weakly.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "controller/devices/source.hpp"
#include "records/choices.hpp"

namespace devwatch {

using Clock = std::chrono::steady_clock;

// Moves forward only: Starting → Busy → Ready, or Starting → Ready.
using AudioStatus = api::AudioStatus;

// 2^(n-1) s for the n-th failure in a row while n ≤ 5, then 30 s.
std::chrono::seconds backoff_delay(std::uint32_t failures_in_a_row);
// "16s".
std::string delay_text(std::chrono::seconds delay);

// "i:{id}" per input and "o:{id}" per output, sorted by bytes: names and
// formats take no part, so renaming a device is no change.
std::vector<std::string> device_ids(const devices::Devices& devices);

// A burst of change notifications leads to one re-read this long after the last.
inline constexpr std::chrono::milliseconds REREAD_DEBOUNCE{500};

class Readiness {
public:
    AudioStatus status() const;
    // Moves to `to` when that is forward; answers the status before.
    AudioStatus advance(AudioStatus to);

    // True once ready; false when `shutting_down` is set (see wake_all) or
    // the limit passes. Without a limit waits until one of them.
    bool wait_ready(std::optional<std::chrono::milliseconds> limit, const std::atomic<bool>& shutting_down);
    // Wakes every waiter so that it checks the shutting-down flag again.
    void wake_all();

    std::optional<devices::Devices> cache() const;
    void store_cache(devices::Devices devices);

    std::optional<std::vector<std::string>> ids() const;
    void store_ids(std::vector<std::string> ids);

    // Schedules a re-read REREAD_DEBOUNCE from `now`, replacing any earlier one.
    void note_devices_changed(Clock::time_point now = Clock::now());
    std::optional<Clock::time_point> due() const;
    void set_due(std::optional<Clock::time_point> due);

    // For the status monitor: when a re-read is due at `now` and none runs,
    // clears the due time, marks one running and answers true.
    bool begin_due_reread(Clock::time_point now = Clock::now());
    // Marks a re-read running when none is; answers whether it did.
    bool begin_reread();
    bool reread_running() const { return reread_running_.load(); }
    std::uint32_t reread_failures() const { return reread_failures_.load(); }

    // Counts a failed re-read; answers the failures in a row.
    std::uint32_t count_reread_failure() { return reread_failures_.fetch_add(1) + 1; }
    void reset_reread_failures() { reread_failures_.store(0); }
    void end_reread() { reread_running_.store(false); }

    bool watched() const { return watched_.load(); }
    void set_watched() { watched_.store(true); }

private:
    mutable std::mutex status_mutex_;
    std::condition_variable status_changed_;
    AudioStatus status_ = AudioStatus::Starting;

    mutable std::mutex cache_mutex_;
    std::optional<devices::Devices> cache_;
    mutable std::mutex ids_mutex_;
    std::optional<std::vector<std::string>> ids_;
    mutable std::mutex due_mutex_;
    std::optional<Clock::time_point> due_;

    std::atomic<std::uint32_t> reread_failures_{0};
    std::atomic<bool> reread_running_{false};
    std::atomic<bool> watched_{false};
};

// What the start-up thread needs of the controller; every hook holds it
// weakly and does nothing once it is gone.
struct AudioInit {
    std::shared_ptr<devices::DeviceSource> source;
    std::shared_ptr<Readiness> readiness;
    // The controller is gone or shutting down: the thread ends.
    std::function<bool()> stopping;
    // Sends the application state (on entering busy, and after ready).
    std::function<void()> send_app_state;
    // Before ready is declared: moves the output setting to our own output
    // unless processing runs, and rechecks the output warning.
    std::function<void(const devices::Devices&)> on_first_devices;
    // After ready: devices_changed, the application, processing and tray state.
    std::function<void()> publish_ready;
    // The change callback handed to the source's watch; it should call the
    // controller's note_devices_changed.
    devices::ChangeCallback on_change;
    // Sleeps one step of a back-off wait (at most 100 ms); a seam for tests.
    std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds step) {
        std::this_thread::sleep_for(step);
    };
};

// The body of "vlmx-audio-init": lists until a listing succeeds, then
// declares audio ready and installs the device-list watch.
void run_audio_init(AudioInit& init);

// One pass of "vlmx-devices", started after begin_due_reread answered true.
struct Reread {
    std::shared_ptr<devices::DeviceSource> source;
    std::shared_ptr<Readiness> readiness;
    // Sends devices_changed to the windows.
    std::function<void()> devices_changed;
    // Rechecks the output warning with the new lists.
    std::function<void(const devices::Devices&)> recheck_output;
};

void reread(Reread& pass);

}  // namespace devwatch
