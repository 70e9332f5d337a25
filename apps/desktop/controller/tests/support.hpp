// Test doubles for the controller: a scripted engine and factory, an event
// sink that records what it is told, a fixed device source and a clock that
// moves only when a test moves it.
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
#include <vector>

#include <fmt/format.h>

#include "controller/core/clock.hpp"
#include "controller/core/controller.hpp"
#include "controller/core/engine_port.hpp"
#include "controller/core/event_sink.hpp"
#include "controller/core/simulated_config.hpp"
#include "controller/devices/source.hpp"

namespace controller_test {

using namespace std::chrono_literals;

using controller::simulated_config;

// Waits up to `limit` for `done` to hold, checking every millisecond.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms) {
    // The steady clock keeps the limit unaffected by changes of the system time. The condition is
    // tested before the deadline, so it is called at least once even with a limit of zero. It runs
    // on the calling thread and takes any locks it needs itself.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// An engine whose status the test sets; it records what the controller sends.
class FakeEngine final : public controller::EngineHandle {
public:
    // Shared by the engine and the test, so it can still be read after the controller has let go
    // of the engine. The mutex guards the plain fields, including a status the test changes while
    // the controller polls; the two atomic flags can be read without it.
    struct Record {
        std::mutex mutex;
        audio_engine::status::EngineStatus status;
        std::vector<bool> mutes;                        // every master mute sent, in order
        std::vector<session::settings::Settings> live;  // every settings record applied live
        std::vector<std::size_t> prebuilt;              // layers handed in built, per live change
        // While set, each live change is refused with this error and leaves no trace in the lists
        // above.
        std::optional<session::error::SessionError> live_error;
        std::atomic<bool> stopped{false};
        std::atomic<bool> destroyed{false};
        bool initially_muted = false;
        // Being set is what "recording" means for this engine: a start fills it and a stop empties
        // it.
        std::optional<audio_engine::recording::RecordRequest> recording;  // while it records
        std::optional<std::string> recording_failure;                     // what the take's writer hit
        std::vector<std::uint8_t> removed;  // every member removal queued, in order
    };

    explicit FakeEngine(std::shared_ptr<Record> record) : record_(std::move(record)) {}
    // Lets a test wait until the last owner has released the engine.
    ~FakeEngine() override { record_->destroyed = true; }

    audio_engine::status::EngineStatus status() const override {
        std::lock_guard lock(record_->mutex);
        return record_->status;
    }
    // Each change is accepted, but only master mutes are kept, so a test can check their order and
    // number.
    std::expected<void, controller::EngineError> send(audio_core::pipeline::PipelineChange change) override {
        std::lock_guard lock(record_->mutex);
        if (const auto* mute = std::get_if<audio_core::pipeline::SetMasterMuted>(&change)) {
            record_->mutes.push_back(mute->muted);
        }
        return {};
    }
    std::expected<void, session::error::SessionError> apply_live(const session::plan::ChangePlan&,
                                                                 const session::settings::Settings& settings,
                                                                 session::plan::BuiltLayers built) override {
        std::lock_guard lock(record_->mutex);
        // The error is checked before anything is stored. Both lists therefore grow together, and
        // entry i of each belongs to the same change.
        if (record_->live_error) return std::unexpected(*record_->live_error);
        record_->live.push_back(settings);
        record_->prebuilt.push_back(built.size());
        return {};
    }
    std::chrono::nanoseconds frame_budget() const override { return 10ms; }
    diagnostics::MetricsSnapshot metrics() const override { return {}; }
    diagnostics::UsageSample usage() override { return {}; }
    // Records nothing: the request is kept and summarised as one second.
    std::expected<void, controller::EngineError> start_recording(
        audio_engine::recording::RecordRequest request) override {
        std::lock_guard lock(record_->mutex);
        // A second start is refused and the first request stays in place.
        if (record_->recording) return std::unexpected(controller::EngineError::AlreadyRecording{});
        record_->recording = std::move(request);
        return {};
    }
    std::optional<std::string> recording_failure() const override {
        std::lock_guard lock(record_->mutex);
        // A failure is reported only while a recording is held, so a test may set it before the
        // recording starts.
        return record_->recording ? record_->recording_failure : std::nullopt;
    }
    std::expected<audio_engine::recording::RecordingSummary, controller::EngineError> stop_recording()
        override {
        std::lock_guard lock(record_->mutex);
        if (!record_->recording) {
            return std::unexpected(controller::EngineError(controller::EngineError::NotRecording{}));
        }
        // Taking the request out leaves the field empty, so a second stop gets NotRecording. The
        // failure is cleared with it, or it would show up again in the next recording.
        auto request = *std::exchange(record_->recording, std::nullopt);
        record_->recording_failure.reset();
        return audio_engine::recording::RecordingSummary{request.original, request.processed, 48000, 0,
                                                         std::nullopt};
    }
    // A hosted room switches at once; a member's room or none switches nothing.
    std::expected<bool, session::error::SessionError> room_set_mode(
        session::room_settings::RoomModeSetting mode) override {
        std::lock_guard lock(record_->mutex);
        auto& room = record_->status.room;
        // Role 1 is the host. False means that nothing was switched, which is not an error to the
        // caller.
        if (!room || room->role != 1) return false;
        room->mode = static_cast<std::uint8_t>(mode);
        return true;
    }
    // The member leaves the room's list at once, as the network thread would.
    std::expected<void, controller::EngineError> room_remove_member(std::uint8_t node_id) override {
        std::lock_guard lock(record_->mutex);
        auto& room = record_->status.room;
        // A missing room is checked first, because the role can only be read from a room. The two
        // cases give different errors.
        if (!room) return std::unexpected(controller::EngineError(controller::EngineError::NotInRoom{}));
        if (room->role != 1)
            return std::unexpected(controller::EngineError(controller::EngineError::NotRoomHost{}));
        // The request is recorded even when no member has this id; the list then simply stays as
        // it is.
        record_->removed.push_back(node_id);
        std::erase_if(room->members, [&](const auto& m) { return m.id == node_id; });
        return {};
    }
    audio_engine::status::EngineSummary stop() override {
        // The status is read through status(), which takes the mutex itself. Holding the mutex
        // here as well would deadlock, since it is not recursive. The frame times of 420 and 1234
        // microseconds come out as 0.42 and 1.23 ms after rounding to two decimals.
        record_->stopped = true;
        audio_engine::status::EngineSummary summary;
        summary.status = status();
        summary.metrics.frames = 100;
        summary.metrics.p50_us = 420;
        summary.metrics.p99_us = 1234;
        return summary;
    }

private:
    std::shared_ptr<Record> record_;
};

// A connected row of a room's member list.
inline audio_engine::room::RoomMemberStatus room_row(std::string name, std::uint32_t id, bool is_host = false,
                                                     bool is_self = false) {
    audio_engine::room::RoomMemberStatus row;
    row.name = std::move(name);
    row.id = id;
    row.is_host = is_host;
    row.is_self = is_self;
    row.connected = true;
    return row;
}

// What a fake engine started with a room reports: the room up and running,
// a host alone with its code, a member beside the host in a room named
// "Fake room".
inline audio_engine::room::RoomStatus fake_room_status(const audio_engine::room::RoomEngineConfig& config) {
    audio_engine::room::RoomStatus room;
    room.state = audio_engine::room::RoomLinkState::Active;
    room.display_name = config.display_name;
    if (const auto* host = std::get_if<audio_engine::room::role::Host>(&config.role)) {
        // The host always gets node 0 and is the only row in its list. Without a configured room
        // name, the room takes the display name.
        room.role = 1;
        room.mode = host->mode;
        room.room_name = config.room_name.value_or(config.display_name);
        room.node_id = 0;
        room.host_address = config.bind.to_string();
        if (host->code) room.code = host->code->display();
        room.members = {room_row(config.display_name, 0, true, true)};
    } else {
        // Any role other than Host must be a Member here; std::get throws for anything else. The
        // member gets node 1 and its host is listed as node 0, so a removal by id can tell them
        // apart.
        const auto& member = std::get<audio_engine::room::role::Member>(config.role);
        room.role = 2;
        room.room_name = "Fake room";
        room.node_id = 1;
        room.host_address = member.host.to_string();
        room.members = {room_row("Host", 0, true), room_row(config.display_name, 1, false, true)};
    }
    return room;
}

// Starts fake engines; a test may hold starts at a gate or make them fail.
class FakeEngines final : public controller::EngineFactory {
public:
    std::expected<controller::StartedEngine, controller::EngineError> start(
        audio_core::pipeline::Pipeline pipeline, const audio_engine::config::EngineConfig& config,
        const controller::StartContext&) override {
        {
            std::unique_lock lock(mutex_);
            // Counted and announced before the gate, so wait_starts() can see a start that is
            // still being held. The wait gives up the mutex, which lets the test call fail_with()
            // or release() meanwhile.
            ++starts_;
            cv_.notify_all();
            cv_.wait(lock, [&] { return !held_; });
        }
        std::lock_guard lock(mutex_);
        // Checked after the gate, so a test can hold a start, set the failure and then release it.
        // The failure stays set for later starts as well. A failed start is counted but adds no
        // record.
        if (failure_) return std::unexpected(controller::EngineError::startup(*failure_));
        auto record = std::make_shared<FakeEngine::Record>();
        // Copied now because the fake engine does not keep the pipeline.
        record->initially_muted = pipeline.master_muted();
        if (config.room) record->status.room = fake_room_status(*config.room);
        // Both lists are filled together, so record(i) and config(i) describe the same engine,
        // with i counting successful starts only.
        records_.push_back(record);
        configs_.push_back(config);
        return controller::StartedEngine{std::make_shared<FakeEngine>(record), nullptr, {}};
    }

    void hold() {
        // Stops the starts that arrive from now on; one that is already past the gate goes
        // through.
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        {
            // The flag changes under the mutex, so a start cannot check it and then miss the
            // wake-up. All held starts are let go at once.
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        cv_.notify_all();
    }
    void fail_with(std::string text) {
        std::lock_guard lock(mutex_);
        failure_ = std::move(text);
    }
    // Waits until `n` starts have reached the factory.
    bool wait_starts(int n) {
        // The count runs from construction and includes held and failed starts. The result is
        // false if `n` is not reached within five seconds.
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, 5s, [&] { return starts_ >= n; });
    }
    std::shared_ptr<FakeEngine::Record> record(std::size_t i) {
        std::lock_guard lock(mutex_);
        // Null when no engine with this index has started yet, so a test can poll for it.
        return i < records_.size() ? records_[i] : nullptr;
    }
    std::optional<audio_engine::config::EngineConfig> config(std::size_t i) {
        std::lock_guard lock(mutex_);
        if (i >= configs_.size()) return std::nullopt;
        return configs_[i];
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool held_ = false;
    int starts_ = 0;
    std::optional<std::string> failure_;
    std::vector<std::shared_ptr<FakeEngine::Record>> records_;
    std::vector<audio_engine::config::EngineConfig> configs_;
};

// Records every call as a short line ("status running", "app_state", ...).
class RecordingSink final : public controller::EventSink {
public:
    void status(const api::StatusEvent& e) override {
        // add() locks the mutex itself, so it has to finish before the lock below is taken. The
        // line and the stored record are two separate steps; stopped() and app_state() work the
        // same way.
        add(fmt::format("status {}", api::to_text(e.state)));
        std::lock_guard lock(mutex_);
        last_status_ = e;
    }
    // The status thread's periodic records come at their own pace; they are
    // counted apart so that they do not interleave with the state lines.
    void live_status(const api::StatusEvent&) override { ++live; }
    void stopped(const api::SessionSummary& s) override {
        add("stopped");
        std::lock_guard lock(mutex_);
        last_summary_ = s;
    }
    void app_state(const api::AppState& s) override {
        add(fmt::format("app_state {}", api::to_text(s.engine)));
        std::lock_guard lock(mutex_);
        last_app_state_ = s;
    }
    void tray(const controller::TrayState&) override { add("tray"); }
    // The status thread may ask while a test changes the answer, hence the atomic.
    bool ui_visible() override { return visible.load(); }
    // Whether the status thread should behave as while a window is shown.
    std::atomic<bool> visible{false};
    void processing(const processing::ProcessingState&) override { add("processing"); }
    // The arguments are not part of the line, so calls with different levels leave equal lines.
    void mic_level(api::MicLevel, bool) override { add("mic_level"); }
    void call_app(api::CallAppProblem, bool) override { add("call_app"); }
    void devices_changed() override { add("devices_changed"); }

    std::vector<std::string> lines() {
        // The caller gets a copy, so the loops in state_lines() and saw() run without the lock
        // while other threads keep adding lines.
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::optional<api::AppState> last_app_state() {
        std::lock_guard lock(mutex_);
        return last_app_state_;
    }
    // The lines that are not about readiness or the tray.
    std::vector<std::string> state_lines() {
        std::vector<std::string> out;
        for (auto& line : lines()) {
            if (line != "tray" && line != "devices_changed" && line != "processing") out.push_back(line);
        }
        return out;
    }
    void clear() {
        // Only the lines go; the last records and the live count stay as they were.
        std::lock_guard lock(mutex_);
        lines_.clear();
    }
    bool saw(const std::string& line) {
        // The whole line must match: "status" alone does not find "status running".
        for (const auto& l : lines()) {
            if (l == line) return true;
        }
        return false;
    }
    std::optional<api::SessionSummary> last_summary() {
        std::lock_guard lock(mutex_);
        return last_summary_;
    }
    std::optional<api::StatusEvent> last_status() {
        std::lock_guard lock(mutex_);
        return last_status_;
    }

    std::atomic<int> live{0};

private:
    void add(std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::optional<api::SessionSummary> last_summary_;
    std::optional<api::StatusEvent> last_status_;
    std::optional<api::AppState> last_app_state_;
};

// Answers with the result that was last set, whole and under the lock, so a test can swap the
// devices while another thread lists them.
class FixedDevices final : public devices::DeviceSource {
public:
    devices::DevicesResult list() override {
        std::lock_guard lock(mutex_);
        return result_;
    }
    void set(devices::DevicesResult result) {
        std::lock_guard lock(mutex_);
        result_ = std::move(result);
    }
    // One input and two outputs. Being static, the list can be taken by a test, changed and handed
    // back through set().
    static devices::Devices standard() {
        devices::Devices d;
        d.inputs.push_back({"pulseaudio:headset_mic", "Headset Microphone", true, 48000, 1});
        d.outputs.push_back({"pulseaudio:vellumix", "Vellumix Output", false, 48000, 2});
        d.outputs.push_back({"pulseaudio:headphones", "Headphones", true, 48000, 2});
        return d;
    }

private:
    std::mutex mutex_;
    devices::DevicesResult result_ = standard();
};

// Time moves only through advance(); a sleep returns once time has moved
// past its end (or the clock is released).
class ManualClock final : public controller::Clock {
public:
    time_point now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void sleep_for(duration d) override {
        // The end is worked out under the same lock that the wait uses, so an advance() cannot
        // slip in between. For example, after sleep_for(100ms) an advance of 60 ms keeps the
        // sleeper waiting and another 40 ms wakes it, as reaching the end is enough.
        std::unique_lock lock(mutex_);
        wait_until(lock, now_ + d);
    }
    void sleep_until(time_point until) override {
        std::unique_lock lock(mutex_);
        // Returns without blocking when the time has already been reached.
        wait_until(lock, until);
    }
    void advance(duration d) {
        {
            // Every sleeper is woken and checks its own end, since their ends may differ.
            std::lock_guard lock(mutex_);
            now_ += d;
        }
        cv_.notify_all();
    }
    // Call this before advance() when a thread is about to sleep: sleep_for() counts from the time
    // at which it is entered, so an earlier advance would not shorten it. Returns false if nobody
    // sleeps within five seconds.
    bool wait_sleeper() {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, 5s, [&] { return sleepers_ > 0; });
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            // Nothing sets this back, so later sleeps return at once too, and a thread that loops
            // over sleeps can reach its end and be joined.
            released_ = true;
        }
        cv_.notify_all();
    }

private:
    void wait_until(std::unique_lock<std::mutex>& lock, time_point until) {
        // The caller must hold the lock. The count goes up before the wait so that wait_sleeper()
        // can see it. Sleepers and that waiter share one condition variable, which is why the
        // notifications here wake all threads.
        ++sleepers_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return now_ >= until || released_; });
        --sleepers_;
    }

    // Mutable because now() is const and still has to lock.
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    // Starting an hour above zero leaves room to subtract durations without going negative.
    time_point now_{std::chrono::hours(1)};
    int sleepers_ = 0;
    bool released_ = false;
};

// A temporary configuration folder, removed afterwards.
class TempDir {
public:
    TempDir() {
        // One counter for all instances in the process, while the process id keeps test programs
        // that run side by side apart.
        static std::atomic<int> counter{0};
        path_ = std::filesystem::temp_directory_path() /
                fmt::format("vlmx-controller-{}-{}", ::getpid(), counter.fetch_add(1));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        // The overload with an error code does not throw when a file cannot be removed; an
        // exception leaving a destructor would end the test program.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace controller_test
