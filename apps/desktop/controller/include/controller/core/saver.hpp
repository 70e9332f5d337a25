// Writes settings.json in the background: the latest marked record at most
// once per interval (500 ms in the product), a change after a quiet spell at
// once. mark() never touches the disk; flush() writes what is pending now.
// A write that fails keeps its record pending (unless a newer one came) and
// is tried again an interval later, until one succeeds: a full disk delays
// the save, it does not lose it.
// Shared between the controller and its thread "vlmx-saver".
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "controller/core/clock.hpp"
#include "controller/core/shell_services.hpp"
#include "session/settings.hpp"

namespace controller {

class Saver {
public:
    Saver(std::filesystem::path path, std::shared_ptr<Clock> clock, std::chrono::nanoseconds interval,
          std::shared_ptr<FilePermissions> permissions);

    // Keeps a copy (room role none) for the thread; ignored after shut_down.
    void mark(const session::settings::Settings& settings);
    // Writes the pending record at once, if there is one.
    void flush();
    // Writes `settings` to the file (a new failure reported on standard error);
    // true when it is on the disk.
    bool write(const session::settings::Settings& settings);
    // The body of "vlmx-saver"; returns after shut_down.
    void run();
    // Ends the thread; later marks do nothing.
    void shut_down();
    // Ends the thread without writing: a write in progress finishes, what
    // is pending is dropped, and nothing is written again.
    void stop_discarding();

    // Why the latest write failed, while no later one has succeeded.
    std::optional<std::string> failure() const;
    // Called on the saver's thread whenever failure() changes.
    void on_failure_change(std::function<void()> changed);

    // Completed writes, for tests and diagnostics.
    std::uint64_t writes() const { return writes_.load(); }
    const std::filesystem::path& path() const { return path_; }

private:
    // Takes the pending record and writes it, under the write lock.
    void write_pending();

    const std::filesystem::path path_;
    const std::shared_ptr<Clock> clock_;
    const std::chrono::nanoseconds interval_;
    const std::shared_ptr<FilePermissions> permissions_;

    mutable std::mutex state_mutex_;
    std::condition_variable wake_;
    std::optional<session::settings::Settings> unsaved_;
    std::optional<Clock::time_point> last_write_;
    bool shutdown_ = false;
    std::optional<std::string> failure_;
    std::function<void()> failure_changed_;

    std::mutex write_mutex_;
    std::atomic<std::uint64_t> writes_{0};
};

}  // namespace controller
