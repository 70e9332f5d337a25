// Turns the engine's status and summaries into the status-path records the
// windows show, with the display rounding: halves away from zero, levels to
// 0.1 dB within -120..24, latencies to 0.01 ms. Pure functions; any thread.
#pragma once
#include <optional>
#include <string>

#include "audio_engine/recording.hpp"
#include "audio_engine/status.hpp"
#include "records/choices.hpp"
#include "records/recordings.hpp"
#include "records/rooms.hpp"
#include "records/session_summary.hpp"
#include "records/status_event.hpp"
#include "records/warnings.hpp"

namespace status {

// The running session's performance figures, kept by the status monitor.
struct PerfFigures {
    bool has_memory = false;
    double memory_mb = 0.0;
    double frame_p50_ms = 0.0;
    double frame_p99_ms = 0.0;
    double real_time_factor = 0.0;
    double cpu_percent = 0.0;
    friend bool operator==(const PerfFigures&, const PerfFigures&) = default;
};

// `value` rounded to 1/`per_unit` (10 → 0.1), halves away from zero.
double round_to(double value, double per_unit);
// dB of a linear peak: 20·log10(p) to 0.1 within -120..24; -120 for a
// silent or non-finite peak.
double peak_db(float peak);
// A level in dB to 0.1 within -120..24; -120 when not finite.
double level_db(double db);

inline constexpr std::string_view kDegradedWarning =
    "Noise suppression stopped working, so your voice is passing through unprocessed.";

api::StatusEvent map_running(const audio_engine::status::EngineStatus& status, const PerfFigures& perf,
                             bool master_muted, const std::optional<api::RecordingState>& recording,
                             api::MicLevel level, api::CallAppProblem problem, float input_peak,
                             float output_peak);

// The record sent while processing does not run.
api::StatusEvent idle_event(api::EngineState state, std::optional<std::string> failure, bool master_muted,
                            std::optional<api::RecordingState> recording);

// With echo cancellation switched off by the product, the engine's echo
// stage is there but can never run: the record must not call it available.
void apply_echo_switch(api::StatusEvent& event, bool echo_allowed);

api::EchoStatusEvent map_echo(const audio_engine::status::EchoStatus& echo);
// The engine's room role (1 host, 2 member, else none).
api::RoomRole map_room_role(std::uint8_t engine_role);
api::RoomStatus map_room(const audio_engine::status::RoomStatus& room);
api::RecordingSummary map_recording(const audio_engine::recording::RecordingSummary& summary);
api::SessionSummary map_summary(const audio_engine::status::EngineSummary& summary, double duration_sec);

// The engine's counters as the records name them.
std::uint64_t underruns(const audio_engine::status::EngineStatus& status);
std::uint64_t overruns(const audio_engine::status::EngineStatus& status);
std::uint64_t stalls(const audio_engine::status::EngineStatus& status);

}  // namespace status
