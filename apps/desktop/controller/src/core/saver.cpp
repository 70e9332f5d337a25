/*
 * Writes settings to disk in the background, at most once per interval from its own thread. mark
 * leaves the newest record in unsaved_, and run or flush passes it to write_pending, which saves
 * it and reports a changed failure. state_mutex_ guards the shared fields and is held only
 * briefly, while write_mutex_ keeps disk writes one at a time and is always taken first. To keep
 * the last change, call flush before shut_down; stop_discarding drops it instead.
 */
#include "controller/core/saver.hpp"

#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "session/store.hpp"

namespace controller {

using session::settings::Settings;

Saver::Saver(std::filesystem::path path, std::shared_ptr<Clock> clock, std::chrono::nanoseconds interval,
             std::shared_ptr<FilePermissions> permissions)
    : path_(std::move(path)),
      clock_(std::move(clock)),
      interval_(interval),
      permissions_(std::move(permissions)) {}

void Saver::mark(const Settings& settings) {
    {
        std::lock_guard lock(state_mutex_);
        if (shutdown_) return;
        unsaved_ = settings;
        // The room role is cleared in the copy only, so a role held in memory never reaches the
        // file.
        unsaved_->room.role = session::room_settings::RoomRoleSetting::None;
    }
    wake_.notify_all();
}

void Saver::write_pending() {
    std::lock_guard write_lock(write_mutex_);
    std::optional<Settings> taken;
    {
        std::lock_guard lock(state_mutex_);
        taken = std::exchange(unsaved_, std::nullopt);
        last_write_ = clock_->now();
    }
    if (!taken) return;
    const std::optional<std::string> before = failure();
    const bool saved = write(*taken);
    std::function<void()> changed;
    {
        std::lock_guard lock(state_mutex_);
        // A failed record goes back for another try unless a newer one was marked during the
        // write, which must not be overwritten by the older.
        if (!saved && !unsaved_ && !shutdown_) unsaved_ = std::move(taken);
        if (failure_ != before) changed = failure_changed_;
    }
    // Called without state_mutex_, so the callback may use failure() or mark(). write_mutex_ is
    // still held, so it must not call flush().
    if (changed) changed();
}

void Saver::flush() { write_pending(); }

bool Saver::write(const Settings& settings) {
    auto saved = session::store::save_settings(path_, settings);
    std::optional<std::string> failure;
    if (!saved) failure = saved.error().message();
    if (permissions_)
        permissions_->set_mode(path_,
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    bool news = false;
    {
        std::lock_guard lock(state_mutex_);
        news = failure && failure != failure_;
        failure_ = failure;
    }
    // Retries go on every interval while the disk is full; the log hears of
    // a failure once, not twice a second.
    if (news) std::fputs(fmt::format("could not save the settings: {}\n", *failure).c_str(), stderr);
    writes_.fetch_add(1);
    return saved.has_value();
}

std::optional<std::string> Saver::failure() const {
    std::lock_guard lock(state_mutex_);
    return failure_;
}

void Saver::on_failure_change(std::function<void()> changed) {
    std::lock_guard lock(state_mutex_);
    failure_changed_ = std::move(changed);
}

void Saver::run() {
    for (;;) {
        std::unique_lock lock(state_mutex_);
        wake_.wait(lock, [&] { return unsaved_.has_value() || shutdown_; });
        if (shutdown_) return;
        if (last_write_) {
            auto since = clock_->now() - *last_write_;
            // A clock that went backwards counts as no time passed.
            if (since < Clock::duration::zero()) since = Clock::duration::zero();
            if (since < interval_) {
                const auto due = *last_write_ + interval_;
                lock.unlock();
                // Sleeps unlocked so that mark never waits for it. With a 500 ms interval, a write
                // at 10.0 s and marks at 10.2 and 10.4 s, one write follows at 10.5 s with the
                // later settings.
                clock_->sleep_until(due);
                continue;
            }
        }
        lock.unlock();
        write_pending();
    }
}

void Saver::shut_down() {
    {
        std::lock_guard lock(state_mutex_);
        shutdown_ = true;
    }
    wake_.notify_all();
}

void Saver::stop_discarding() {
    // Waits for a write in progress, so once this returns no further settings reach the disk.
    std::lock_guard write_lock(write_mutex_);
    {
        std::lock_guard lock(state_mutex_);
        unsaved_.reset();
        shutdown_ = true;
    }
    wake_.notify_all();
}

}  // namespace controller
