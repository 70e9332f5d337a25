// The processing-mode governor: runs noise removal always, never, or only
// while some application reads the virtual microphone (a call) and for a
// grace period after the last reader left. Its thread "vlmx-governor" polls
// the reader source when it pings, runs the grace timer, and starts and
// stops processing through the EngineHost. It publishes a ProcessingInfo
// whenever what it shows changed. It acts only once armed.
//
// Every operation may be called from any thread. Lock order: the governor's
// publishing lock, its state lock, then the preferences store's lock.
#pragma once
#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "controller/governor/host.hpp"
#include "controller/governor/readers.hpp"
#include "controller/status/processing_state.hpp"

namespace governor {

inline constexpr std::chrono::nanoseconds kGrace = std::chrono::seconds(5);
inline constexpr std::chrono::nanoseconds kShutdownLimit = std::chrono::seconds(2);

class GovernorLoop;

class Governor {
    struct Private {};

public:
    // Starts the thread; one that cannot be started ends the program with
    // "spawn the governor thread". The mode comes from the preferences.
    static std::shared_ptr<Governor> build(std::shared_ptr<EngineHost> host,
                                           std::shared_ptr<readers::ReaderSource> reader,
                                           std::shared_ptr<PrefsStore> prefs,
                                           std::chrono::nanoseconds grace = kGrace);
    Governor(Private, std::shared_ptr<GovernorLoop> loop);
    // Runs shutdown.
    ~Governor();
    Governor(const Governor&) = delete;
    Governor& operator=(const Governor&) = delete;

    // Lets the governor act. With start_now it decides at once (and starts
    // processing if it is wanted); without, the present state counts as acted
    // upon, except for a decision earlier polls left pending.
    void arm(bool start_now);
    // Stores the mode first; a save failure changes nothing. Forces a fresh
    // decision, whose start skips the automatic-start checks.
    std::expected<processing::ProcessingInfo, std::string> set_mode(processing::ProcessingMode mode);
    // From Off to the last "on" mode (automatic when that reads Off), from any
    // other mode to Off; answers whether processing was switched on.
    std::expected<bool, std::string> toggle();
    // Mode Off without stopping the engine: the caller stops it.
    Outcome manual_off();
    processing::ProcessingMode mode() const;
    processing::ProcessingInfo info() const;
    // The global shortcut's registration error, none when it registered.
    void set_shortcut_status(std::optional<std::string> error);
    // Publishes the current info if it changed (for example after the quality
    // preference changed).
    void publish();
    // Ends the thread, waiting at most 2 s (a thread still running then is
    // left to end by itself). Processing is not stopped. Later calls return
    // at once.
    void shutdown();

private:
    std::shared_ptr<GovernorLoop> loop_;
    std::mutex thread_mutex_;
    std::optional<std::thread> thread_;
    std::shared_ptr<std::atomic<bool>> finished_;
};

// The start-up step of the automatic-start thread once setup was completed:
// chooses a default output, then by the mode: automatic clears the
// automatic-start note and arms with an immediate decision; alwaysOn runs the
// automatic start and arms without one; off clears the note and arms without.
class StartupSteps;
void launch(Governor& governor, StartupSteps& steps, PrefsStore& prefs);

}  // namespace governor
