// Test doubles around the governor: an engine host that records what it is
// asked, a reader source the test drives, and preferences in memory.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "controller/governor/host.hpp"
#include "controller/governor/readers.hpp"

namespace governor_test {

using namespace std::chrono_literals;

// One mutex guards all the state, and one condition variable serves both sides: tests wait on it
// for calls and infos, and a held start() waits on it for its release.
class FakeHost final : public governor::EngineHost {
public:
    std::uint8_t engine_state() override {
        std::lock_guard lock(mutex_);
        return state_;
    }
    governor::Outcome start(governor::StartReason reason) override {
        std::unique_lock lock(mutex_);
        // The call is recorded and announced before the wait below, so a test can see with
        // wait_calls() that a start is under way while it is still held.
        calls_.push_back(reason == governor::StartReason::User      ? "start user"
                         : reason == governor::StartReason::Startup ? "start startup"
                                                                    : "start call");
        changed_.notify_all();
        // The wait gives up the mutex, so the test can go on using the host from its own thread.
        changed_.wait(lock, [&] { return !held_; });
        // Read after the hold ends, so a test may set the refusal while the start is held. A
        // refused start leaves the engine state as it was.
        if (refusal_) return std::unexpected(*refusal_);
        state_ = governor::kEngineRunning;
        return {};
    }
    // Not affected by hold(): a stop during a held start returns at once, and that start still
    // sets the state to running when it is released.
    governor::Outcome stop() override {
        std::lock_guard lock(mutex_);
        calls_.push_back("stop");
        state_ = governor::kEngineStopped;
        changed_.notify_all();
        return {};
    }
    void quality_changed(processing::Quality, processing::Quality) override {}
    void publish(const processing::ProcessingInfo& info) override {
        std::lock_guard lock(mutex_);
        published_.push_back(info);
        changed_.notify_all();
    }

    // Changes the state behind the governor's back, without recording a call or waking a waiter.
    void set_state(std::uint8_t state) {
        std::lock_guard lock(mutex_);
        state_ = state;
    }
    // An empty optional lifts the refusal again.
    void refuse(std::optional<std::string> text) {
        std::lock_guard lock(mutex_);
        refusal_ = std::move(text);
    }
    // A test that holds must also release, or the thread inside start() stays blocked for good.
    void hold(bool held) {
        {
            std::lock_guard lock(mutex_);
            held_ = held;
        }
        changed_.notify_all();
    }
    // Returns a copy, so the caller can look through it while other threads add calls.
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<processing::ProcessingInfo> published() {
        std::lock_guard lock(mutex_);
        return published_;
    }
    // Waits until `done` holds over the calls and infos so far.
    bool wait(const std::function<bool(const std::vector<std::string>&,
                                       const std::vector<processing::ProcessingInfo>&)>& done,
              std::chrono::milliseconds limit = 3000ms) {
        // The condition is checked with the mutex held, so it must use only its two arguments;
        // calling calls() or published() from it would deadlock. On a timeout the result is
        // whatever the condition gives at that moment.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return done(calls_, published_); });
    }
    // Counts from the construction of the host, not from this call: after a start and a stop,
    // wait_calls(2) returns at once.
    bool wait_calls(std::size_t n, std::chrono::milliseconds limit = 3000ms) {
        return wait([n](const auto& calls, const auto&) { return calls.size() >= n; }, limit);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint8_t state_ = governor::kEngineStopped;
    std::optional<std::string> refusal_;
    bool held_ = false;
    std::vector<std::string> calls_;
    std::vector<processing::ProcessingInfo> published_;
};

class FakeReader final : public readers::ReaderSource {
public:
    explicit FakeReader(readers::ReaderPoll answer) : answer_(answer) {}
    // Keeps one callback; a later watch() replaces it.
    void watch(std::shared_ptr<const readers::WatchCallback> callback) override {
        std::lock_guard lock(mutex_);
        callback_ = std::move(callback);
    }
    readers::ReaderPoll poll() override {
        std::lock_guard lock(mutex_);
        return answer_;
    }
    bool can_detect() const override { return true; }

    // Changes the answer and pings, as a sound server event would.
    void set(readers::ReaderPoll answer) {
        // The pointer is copied under the lock and called after it is released, because the
        // callback may call poll(), which takes the same mutex. The copy also keeps the callback
        // alive if watch() replaces it meanwhile. The answer is stored first, so a poll made from
        // the callback sees the new one.
        std::shared_ptr<const readers::WatchCallback> callback;
        {
            std::lock_guard lock(mutex_);
            answer_ = answer;
            callback = callback_;
        }
        if (callback) (*callback)();
    }

private:
    std::mutex mutex_;
    readers::ReaderPoll answer_;
    std::shared_ptr<const readers::WatchCallback> callback_;
};

class FakePrefs final : public governor::PrefsStore {
public:
    explicit FakePrefs(processing::ProcessingMode mode) : mode_(mode) {}
    processing::ProcessingMode processing_mode() const override {
        std::lock_guard lock(mutex_);
        return mode_;
    }
    processing::ProcessingMode last_on_mode() const override {
        std::lock_guard lock(mutex_);
        return last_on_;
    }
    processing::Quality quality() const override { return processing::Quality::Eco; }
    std::string shortcut() const override {
        std::lock_guard lock(mutex_);
        return shortcut_;
    }
    // A failing save returns before anything changes, so both modes keep their old values.
    governor::Outcome set_processing_mode(processing::ProcessingMode mode) override {
        std::lock_guard lock(mutex_);
        if (fail_) return std::unexpected(std::string("Could not save the preferences: disk full"));
        mode_ = mode;
        // Switching off keeps the mode to return to: AlwaysOn followed by Off leaves last_on_ at
        // AlwaysOn.
        if (mode != processing::ProcessingMode::Off) last_on_ = mode;
        return {};
    }
    void set_note(std::optional<std::string> note) override {
        std::lock_guard lock(mutex_);
        note_ = std::move(note);
    }

    void fail(bool fail) {
        std::lock_guard lock(mutex_);
        fail_ = fail;
    }
    // Sets the remembered mode alone, which set_processing_mode() cannot do without changing the
    // current mode too.
    void set_last_on(processing::ProcessingMode mode) {
        std::lock_guard lock(mutex_);
        last_on_ = mode;
    }
    std::optional<std::string> note() const {
        std::lock_guard lock(mutex_);
        return note_;
    }

private:
    // Mutable because the const getters lock it as well.
    mutable std::mutex mutex_;
    processing::ProcessingMode mode_;
    processing::ProcessingMode last_on_ = processing::ProcessingMode::Automatic;
    std::string shortcut_ = "Alt+Cmd+M";
    // Starts out filled, so a test can tell a note that was cleared from one that was never
    // touched.
    std::optional<std::string> note_ = std::string("Not started automatically. earlier");
    bool fail_ = false;
};

}  // namespace governor_test
