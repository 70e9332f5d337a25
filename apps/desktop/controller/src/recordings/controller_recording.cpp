// Starting, stopping and deleting takes: where the files go, how they are
// named, and the engine's recording guarded by the lifecycle lock.
#include <fmt/format.h>
#include <vlmx/log.hpp>

#include "controller/core/controller.hpp"
#include "controller/recordings/folder.hpp"
#include "controller/status/map.hpp"
#include "controller/status/texts.hpp"

namespace controller {
namespace {

constexpr const char* kTarget = "controller::recordings";
constexpr const char* kNeedsEngine = "Recording needs the engine to be running. Start the engine first.";
constexpr const char* kAlreadyRecording = "A recording is already in progress.";
// Mode 0600, set on the files of a finished take.
constexpr auto kPrivateFile = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

// A clock set before 1970 gives a negative count, which the cast would turn into a huge number; it
// becomes 0 instead.
std::uint64_t unix_ms(std::chrono::system_clock::time_point when) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

// Start and stop call this after changing state_.recording and after releasing state_mutex_, so
// the event is built from the new state.
void Controller::publish_recording_change() {
    sink_->status(status_event());
    refresh_tray();
}

// Holds lifecycle_mutex_ to the end, so no other start, stop or delete comes between the check for
// a running take and the storing of the new one. state_mutex_ is taken only for short reads and
// writes, not during disk or engine work.
std::expected<api::RecordingState, std::string> Controller::start_recording(api::Tracks tracks) {
    std::lock_guard lifecycle(lifecycle_mutex_);
    std::shared_ptr<EngineHandle> engine;
    {
        std::lock_guard lock(state_mutex_);
        if (state_.state != api::EngineState::Running || !state_.session)
            return std::unexpected(kNeedsEngine);
        if (state_.recording) return std::unexpected(kAlreadyRecording);
        // The shared pointer keeps the engine alive after the lock is released, even if the
        // session is dropped meanwhile.
        engine = state_.session->engine;
    }
    const auto& folder = config_.recordings_dir;
    if (auto made = recordings::create_private_folder(folder); !made) {
        return std::unexpected(
            fmt::format("Could not create the recordings folder {}: {}", folder.string(), made.error()));
    }
    const auto now = std::chrono::system_clock::now();
    const std::string stamp = recordings::local_stamp(now);
    // A second take within the same second gets a number: if 20250131-093000 is taken, the id
    // becomes 20250131-093000-2. Either track's file is enough to make an id count as taken.
    const auto id = recordings::free_take_id(folder, stamp);
    if (!id) {
        return std::unexpected(
            fmt::format("Could not start the recording: every take number of {} is in use.", stamp));
    }
    auto request = recordings::request_for(folder, *id, tracks);
    // The paths are copied out here because the request is moved into the engine below.
    api::RecordingState state{unix_ms(now), tracks, {}};
    for (const auto& path : {request.original, request.processed}) {
        if (path) state.paths.push_back(path->string());
    }
    if (auto started = engine->start_recording(std::move(request)); !started) {
        const auto& e = started.error();
        // The engine checks for itself, and its state may have moved on since state_ was read.
        // Both cases give the same texts as the checks above.
        if (e.is<EngineError::NotRunning>()) return std::unexpected(kNeedsEngine);
        if (e.is<EngineError::AlreadyRecording>()) return std::unexpected(kAlreadyRecording);
        return std::unexpected(fmt::format("Could not start the recording: {}", e.message()));
    }
    {
        std::lock_guard lock(state_mutex_);
        state_.recording = state;
        // A new take clears the warning left by an earlier one that failed. The session is tested
        // again because the lock was released in between.
        if (state_.session) state_.session->recording_stopped.reset();
    }
    publish_recording_change();
    return state;
}

void Controller::end_failed_recording(const std::string& error) {
    const auto stopped = stop_recording();
    if (!stopped) return;  // already stopped meanwhile
    vlmx::log::warn(kTarget, "recording stopped: {}", error);
    {
        std::lock_guard lock(state_mutex_);
        if (state_.session) state_.session->recording_stopped = recording_stopped_warning(error);
    }
    // stop_recording already sent a status, but before the warning was set; this second one
    // carries it.
    sink_->status(status_event());
}

std::expected<api::RecordingSummary, std::string> Controller::stop_recording() {
    std::lock_guard lifecycle(lifecycle_mutex_);
    std::shared_ptr<EngineHandle> engine;
    {
        std::lock_guard lock(state_mutex_);
        if (!state_.recording) return std::unexpected("No recording is in progress.");
        if (state_.session) engine = state_.session->engine;
    }
    // Stands when the session is already gone. The take is still cleared from the state below, and
    // the caller gets this error.
    std::expected<audio_engine::recording::RecordingSummary, std::string> outcome =
        std::unexpected("The engine is not running.");
    if (engine) {
        auto stopped = engine->stop_recording();
        if (stopped) {
            outcome = std::move(*stopped);
        } else {
            outcome = std::unexpected(stopped.error().message());
        }
    }
    {
        std::lock_guard lock(state_mutex_);
        // Cleared whether or not the engine stopped cleanly; otherwise a failed stop would make
        // each later start answer that a recording is in progress.
        state_.recording.reset();
    }
    publish_recording_change();
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    auto summary = status::map_recording(*outcome);
    // Runs once the engine has finished the take, on the paths it reports. Without a permissions_
    // object the modes stay as they were created.
    if (permissions_) {
        for (const auto& path : summary.paths) permissions_->set_mode(path, kPrivateFile);
    }
    return summary;
}

// Refuses while a take is running, so a file being written is not unlinked. lifecycle_mutex_ keeps
// a new take from starting between that check and the deletion. On success the answer is the fresh
// list, read from disk again.
std::expected<std::vector<api::RecordingTake>, std::string> Controller::delete_recording(
    std::string_view id) {
    std::lock_guard lifecycle(lifecycle_mutex_);
    {
        std::lock_guard lock(state_mutex_);
        if (state_.recording) return std::unexpected("Stop the recording before deleting recordings.");
    }
    if (auto deleted = recordings::delete_take_all(config_.recordings_dir, id); !deleted) {
        vlmx::log::warn(kTarget, "{}", deleted.error());
        return std::unexpected(std::move(deleted.error()));
    }
    return recordings::list_all(config_.recordings_dir);
}

}  // namespace controller
