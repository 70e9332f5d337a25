// The application's one owner of processing and of the user's settings. The
// shell builds it once and shares it with the commands, the governor, the
// tray and the shortcut; every operation is a blocking call that may come
// from any thread. Everything the windows show goes out through the event
// sink, never while the state lock is held.
//
// Its implementation lives by job: engine lifecycle, settings and the data
// wipe in src/core, the views, warnings and the status thread in src/status,
// recordings in src/recordings, rooms in src/room, the audio readiness and
// the virtual microphone in src/devices.
//
// Lock order. A thread that holds one of these locks takes only locks
// further down the list:
//   1. room_mutex_: one host, join or leave at a time (each restarts
//      processing).
//   2. lifecycle_mutex_: serialises start, stop, settings changes, the
//      room's mode, takes and the end of a failed session.
//   3. state_mutex_: the ControllerState record (state_).
//   4. the value locks, each guarding the one value named after it:
//      output_issue_mutex_ (also taken under the state lock, by snapshot),
//      processing_mutex_, quality_mutex_, and mic_level_mutex_ before
//      call_app_mutex_ (the only pair held together, by status_event).
// Under the state lock the saver's own lock may be taken (its failure
// text). The state and value locks are never held while an event goes to
// the sink.
#pragma once
#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "controller/core/config.hpp"
#include "controller/core/event_sink.hpp"
#include "controller/core/saver.hpp"
#include "controller/core/state.hpp"
#include "controller/core/waker.hpp"
#include "controller/devices/devwatch_readiness.hpp"
#include "controller/devices/virtualmic.hpp"
#include "controller/status/processing_state.hpp"
#include "records/app_state.hpp"
#include "records/recordings.hpp"
#include "records/rooms.hpp"
#include "records/session_summary.hpp"
#include "records/status_event.hpp"
#include "session/store.hpp"
#include "system_audio_capture/backend.hpp"

namespace status {
struct Monitor;
struct SessionTrack;
}  // namespace status
namespace controller {

class Controller : public std::enable_shared_from_this<Controller> {
    struct Private {};

public:
    // Loads the settings and presets, then starts "vlmx-audio-init",
    // "vlmx-saver" and "vlmx-status". A thread that cannot be created ends
    // the program with a fatal error naming it.
    static std::shared_ptr<Controller> create(ControllerConfig config, std::shared_ptr<EventSink> sink,
                                              ControllerServices services = {});
    Controller(Private, ControllerConfig config, std::shared_ptr<EventSink> sink,
               ControllerServices services);
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;
    // Runs shutdown first.
    ~Controller();

    // Views.
    api::AppState app_state();
    TrayState tray_state();
    std::optional<processing::ProcessingState> processing_state();
    void set_processing_info(processing::ProcessingInfo info);
    // tray_state, then processing (when known), then tray; no lock held.
    void refresh_tray();
    void tighten_permissions();

    // Processing. start_with answers at once with the state "starting"; the
    // slow part runs on "vlmx-start".
    std::expected<api::AppState, std::string> start_with(std::optional<RoomLaunch> launch);
    std::expected<api::SessionSummary, std::string> stop_impl(bool emit);
    api::SessionSummary finish_session(Session session, std::optional<std::string> failure);
    // Ends the active life once: stops processing, flushes the settings.
    void shutdown();
    bool shutting_down() const { return shutting_down_.load(); }

    // Settings and presets.
    static std::expected<session::settings::Settings, std::string> parse_settings(
        const nlohmann::json& value);
    std::expected<api::AppState, std::string> update_settings(session::settings::Settings settings);
    std::expected<api::AppState, std::string> load_preset(std::string_view name);
    std::expected<api::AppState, std::string> save_preset(std::string_view name);
    std::expected<api::AppState, std::string> delete_preset(std::string_view name);
    std::vector<std::string> refresh_presets();
    // Not saved; lasts until the program ends.
    api::AppState set_master_muted(bool muted);

    // Status and readiness.
    api::StatusEvent status_event();
    // Ends the status thread's current wait at once.
    void poke_monitor();
    api::AudioStatus audio_status() const;
    bool wait_audio_ready(std::optional<std::chrono::milliseconds> limit);
    void note_devices_changed();

    // Recording takes into the recordings folder while processing runs.
    std::expected<api::RecordingState, std::string> start_recording(api::Tracks tracks);
    std::expected<api::RecordingSummary, std::string> stop_recording();
    // The refreshed list of takes, or why the take was not deleted.
    std::expected<std::vector<api::RecordingTake>, std::string> delete_recording(std::string_view id);

    // Warnings. The setters answer whether the value changed; a change is
    // published and the tray refreshed. No controller lock may be held.
    bool set_mic_warning(api::MicLevel level, bool notify);
    bool set_call_app_problem(api::CallAppProblem problem, bool notify);
    // Recomputes the output warning from `devices` (listed when none).
    void recheck_output_issue(std::optional<devices::Devices> devices = std::nullopt);
    // Points the output at our own device and restarts a running engine.
    std::expected<api::AppState, std::string> fix_call_app_output();

    // The virtual microphone and how to wire it, for the setup guide.
    std::expected<virtualmic::VirtualMicInfo, std::string> virtual_mic_status();

    // Stops processing for good, then deletes the settings files, the
    // presets and, when asked, the recordings; the first failure's text.
    // Afterwards starts and settings changes are refused and nothing is saved.
    std::expected<void, std::string> delete_all_data(bool delete_recordings);
    bool data_deleted() const { return data_deleted_.load(); }

    // The noise-removal quality the next start builds.
    void set_quality(processing::Quality quality);
    processing::Quality quality() const;

    // Rooms. Host, join and leave restart processing and wait for it (up to
    // about 30 s); with rooms switched off host, join and discover refuse.
    std::expected<api::RoomStatus, std::string> room_host_start(std::optional<std::string> name,
                                                                api::RoomMode mode);
    std::expected<api::RoomStatus, std::string> room_join(std::string_view code,
                                                          std::optional<std::string> host_address);
    std::expected<void, std::string> room_leave();
    std::expected<api::RoomStatus, std::string> room_kick(std::uint32_t id);
    std::expected<api::RoomStatus, std::string> room_set_mode(api::RoomMode mode);
    std::optional<api::RoomStatus> room_status();
    std::expected<std::vector<api::FoundRoom>, std::string> discover_rooms();
    std::string default_display_name();

    const ControllerConfig& config() const { return config_; }
    const std::shared_ptr<EventSink>& sink() const { return sink_; }
    Saver& saver() { return *saver_; }
    const std::shared_ptr<devwatch::Readiness>& readiness() const { return readiness_; }

private:
    struct StartJob {
        session::settings::Settings settings;
        std::optional<RoomLaunch> launch;
        std::uint64_t generation = 0;
        bool master_muted = false;
    };

    // With the state lock held.
    api::AppState snapshot(const ControllerState& state);
    void load_initial_state();
    void start_threads();
    void run_start(StartJob job);
    // The engine half of a start: suppressor, pipeline, engine.
    // What the running engine's live part reflects; none while it is not running.
    std::optional<session::settings::Settings> live_settings();
    std::expected<StartedEngine, std::string> build_and_start(const session::settings::Settings& settings,
                                                              const std::optional<RoomLaunch>& launch,
                                                              bool master_muted);
    void finish_start(StartJob& job, std::expected<StartedEngine, std::string> outcome,
                      std::optional<roomctl::RawMicPoller> raw_mic);
    // The status thread: it holds the controller only during a pass.
    static void run_monitor(std::weak_ptr<Controller> weak, std::shared_ptr<Waker> waker,
                            std::chrono::nanoseconds first_wait);
    // A take started or stopped: the status, then the tray.
    void publish_recording_change();
    // A take that can no longer be written is stopped at once and says why.
    void end_failed_recording(const std::string& error);
    // One pass of the status thread; answers the wait before the next.
    std::chrono::nanoseconds monitor_pass(status::Monitor& monitor);
    // The pass's jobs, each at its own cadence (named in monitor_pass.cpp).
    struct MonitoredSession {
        std::shared_ptr<EngineHandle> engine;
        bool muted = false;
        std::optional<api::RecordingState> recording;
    };
    struct MonitoredWarnings {
        api::MicLevel level = api::MicLevel::None;
        api::CallAppProblem problem = api::CallAppProblem::None;
    };
    void monitor_visibility(status::Monitor& monitor);
    void monitor_start_reread(status::Monitor& monitor);
    // The running session, followed by its start generation; none (and the
    // warnings cleared) while processing does not run.
    std::optional<MonitoredSession> monitor_follow_session(status::Monitor& monitor);
    void monitor_engine_failed(status::Monitor& monitor, const std::string& failure);
    // A member's host remembered, the reconnecting state, the held peaks.
    void monitor_session_signals(status::SessionTrack& track,
                                 const audio_engine::status::EngineStatus& status);
    api::MicLevel monitor_mic_level(status::SessionTrack& track,
                                    const audio_engine::status::EngineStatus& status, bool muted,
                                    std::chrono::nanoseconds since_origin);
    api::CallAppProblem monitor_call_app(status::SessionTrack& track,
                                         const audio_engine::status::EngineStatus& status, bool muted,
                                         Clock::time_point now, std::chrono::nanoseconds since_origin);
    void monitor_perf(status::Monitor& monitor, EngineHandle& engine, Clock::time_point now);
    void monitor_live(status::Monitor& monitor, const audio_engine::status::EngineStatus& status,
                      const MonitoredSession& followed, MonitoredWarnings warnings, Clock::time_point now);
    // A member's host on the local network is kept for the next join.
    void remember_room_host(const std::string& address);
    // Restarts processing with the room (or none) and waits until it runs.
    std::expected<void, std::string> restart_with_room(std::optional<RoomLaunch> launch);
    // The running engine, only while this computer hosts its room.
    std::expected<std::shared_ptr<EngineHandle>, std::string> host_engine(std::string_view action);

    const ControllerConfig config_;
    const std::shared_ptr<EventSink> sink_;
    const std::shared_ptr<EngineFactory> engines_;
    const std::shared_ptr<Clock> clock_;
    const ThreadStarter start_thread_;
    const std::shared_ptr<FilePermissions> permissions_;
    const ControllerTimings timings_;
    const RecordingsWipe delete_recordings_;

    std::mutex state_mutex_;
    ControllerState state_;
    std::mutex lifecycle_mutex_;
    session::store::PresetStore presets_;
    std::shared_ptr<Saver> saver_;
    std::shared_ptr<system_audio_capture::backend::SimulatedCapture> sim_capture_;
    std::mutex room_mutex_;
    // Asked by the raw-microphone poller of a session with a room.
    const roomctl::RawMicSource raw_mic_source_;

    const std::shared_ptr<Waker> monitor_waker_ = std::make_shared<Waker>();

    mutable std::mutex quality_mutex_;
    processing::Quality quality_ = processing::Quality::Eco;
    std::mutex processing_mutex_;
    std::optional<processing::ProcessingInfo> processing_info_;
    std::mutex mic_level_mutex_;
    api::MicLevel mic_level_ = api::MicLevel::None;
    std::mutex call_app_mutex_;
    api::CallAppProblem call_app_ = api::CallAppProblem::None;
    std::mutex output_issue_mutex_;
    std::optional<api::OutputIssue> output_issue_;

    const std::shared_ptr<devwatch::Readiness> readiness_ = std::make_shared<devwatch::Readiness>();
    std::atomic<bool> shutting_down_{false};
    std::atomic<bool> data_deleted_{false};
};

}  // namespace controller
