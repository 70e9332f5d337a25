// The status-path records as the windows receive them: golden texts of a
// running, idle, failed and degraded status, and the rounding rules.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "controller/status/map.hpp"

namespace {

namespace es = audio_engine::status;

// One row of the rounding table. The name becomes the suffix of the test's name, so it must be
// unique and hold only letters, digits and underscores. The value in got comes from a status
// function called while the table is built, before the test body runs.
struct RoundCase {
    const char* name;
    double got;
    double want;
};
class Rounding : public testing::TestWithParam<RoundCase> {};

// NaN never equals itself, so an expected NaN has to be checked with isnan. All other rows are
// compared exactly, without a tolerance, because the rounded double decides which digits end up in
// the JSON text.
TEST_P(Rounding, HalvesGoAwayFromZeroAndLevelsAreClamped) {
    if (std::isnan(GetParam().want)) {
        EXPECT_TRUE(std::isnan(GetParam().got));
    } else {
        EXPECT_EQ(GetParam().got, GetParam().want);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, Rounding,
    testing::Values(RoundCase{"halfUp", status::round_to(0.25, 10.0), 0.3},
                    RoundCase{"halfDown", status::round_to(-0.25, 10.0), -0.3},
                    RoundCase{"hundredths", status::round_to(0.005, 100.0), 0.01},
                    RoundCase{"thousandths", status::round_to(0.1234, 1000.0), 0.123},
                    RoundCase{"silentPeak", status::peak_db(0.0f), -120.0},
                    RoundCase{"fullScale", status::peak_db(1.0f), 0.0},
                    RoundCase{"hotPeakClamped", status::peak_db(20.0f), 24.0},
                    RoundCase{"nanPeak", status::peak_db(std::numeric_limits<float>::quiet_NaN()), -120.0},
                    RoundCase{"tinyPeak", status::peak_db(0.000001f), -120.0},
                    RoundCase{"halfPeak", status::peak_db(0.5f), -6.0},
                    RoundCase{"levelFloor", status::level_db(-300.0), -120.0},
                    RoundCase{"levelInfinite", status::level_db(-std::numeric_limits<double>::infinity()),
                              -120.0}),
    [](const auto& info) { return std::string(info.param.name); });

// Input shared by the exact-text test and the degraded test. It is returned by value, so each test
// can change its own copy. Several fields are out of range or on a rounding edge on purpose.
es::EngineStatus running_status() {
    es::EngineStatus s;
    s.input_peak = 0.5f;
    s.output_peak = 0.25f;
    s.speech_level_db = -32.04f;
    // Above the range of the record: the expected text has 60.0.
    s.agc_gain_db = 75.0f;
    // A negative reduction is expected as 0.0, not as -3.0.
    s.limiter_gain_reduction_db = -3.0f;
    // 1.26 * 10 = 12.6 rounds to 13, hence 1.3 in the text.
    s.voice_gain_reduction_db = 1.26f;
    // 3 is written as "active"; the degraded test below uses 4.
    s.suppressor_state = 3;
    s.model = "RNNoise";
    // Eight figures go in, but the text lists five parts, since a part that comes to zero gets no
    // entry. 12.346 is written as 12.35, and the written parts add up to the expected latencyMs:
    // 10.0 + 0.01 + 12.35 + 2.0 + 5.0 = 29.36.
    s.latency = {10.0, 0.004, 0.005, 0.0, 12.346, 2.0, 0.0, 5.0};
    s.output_underrun_samples = 4;
    // Input and output overflows are reported as one figure: 1 + 2 gives "overruns":3. Underruns
    // stay separate.
    s.input_overflow_samples = 1;
    s.output_overflow_samples = 2;
    s.drift_ppm = 12.34;
    s.warnings = {"output is a loudspeaker"};
    s.realtime = true;
    s.recoveries = 1;
    s.speech_active = true;
    return s;
}

TEST(StatusRecords, ARunningStatusIsWrittenExactly) {
    // 42.5 is the memory figure, which is null when the figures are left at their defaults. The
    // last four values appear as frameP50Ms, frameP99Ms, realTimeFactor and cpuPercent, in that
    // order.
    status::PerfFigures perf{true, 42.5, 0.42, 1.23, 0.041, 3.2};
    const auto e = status::map_running(running_status(), perf, false, std::nullopt, api::MicLevel::Quiet,
                                       api::CallAppProblem::None, 0.5f, 0.25f);
    // The whole text is compared, so field order, explicit nulls and the ".0" on whole numbers are
    // all part of what is tested. A field added to the record has to be added here and in the idle
    // texts too.
    EXPECT_EQ(
        e.to_json(),
        R"({"state":"running","failure":null,"inputPeakDb":-6.0,"outputPeakDb":-12.0,"rawInputPeakDb":-6.0,)"
        R"("inputSpeechRmsDb":-32.0,"agcGainDb":60.0,"limiterGainReductionDb":0.0,"micLevelWarning":"quiet",)"
        R"("callAppProblem":"none","speechActive":true,"nsStatus":"active","nsErrors":0,"model":"RNNoise",)"
        R"("voiceGainReductionDb":1.3,"latencyMs":29.36,"latencyParts":[{"label":"Input buffer","ms":10.0},)"
        R"({"label":"Framing","ms":0.01},{"label":"Model and limiter","ms":12.35},)"
        R"({"label":"Output cushion","ms":2.0},{"label":"Output buffer","ms":5.0}],"frameP50Ms":0.42,)"
        R"("frameP99Ms":1.23,"realTimeFactor":0.041,"cpuPercent":3.2,"memoryMb":42.5,"underruns":4,"overruns":3,)"
        R"("stalls":0,"driftPpm":12.3,"warnings":["output is a loudspeaker"],"masterMuted":false,)"
        R"("recording":null,"realtimePriority":true,"recovery":null,"recoveries":1,"echo":{"enabled":false,)"
        R"("available":false,"strength":0.5,"reference":"idle","referenceDetail":"","referenceDevice":"",)"
        R"("referenceRateHz":0,"referenceUnderruns":0,"referenceResets":0,"referenceDriftPpm":0.0,)"
        R"("referenceLagMs":0.0,"referenceSilent":false,"latencyMs":0.0,"erleDb":0.0,"delayMs":0.0,)"
        R"("delayFound":false,"doubleTalk":false,"converged":false,"signalActive":false},"room":null})");
}

TEST(StatusRecords, TheIdleAndFailedRecordsCarryOnlyTheControllersState) {
    // The idle texts are built from two shared pieces, because the mute and recording fields that
    // differ lie between them. Levels rest at -120.0, since 0 dB would mean full scale, while
    // model and memoryMb are null rather than empty or zero.
    const std::string tail =
        R"("inputPeakDb":-120.0,"outputPeakDb":-120.0,"rawInputPeakDb":-120.0,"inputSpeechRmsDb":-120.0,)"
        R"("agcGainDb":0.0,"limiterGainReductionDb":0.0,"micLevelWarning":"none","callAppProblem":"none",)"
        R"("speechActive":false,"nsStatus":"unavailable","nsErrors":0,"model":null,"voiceGainReductionDb":0.0,)"
        R"("latencyMs":0.0,"latencyParts":[],"frameP50Ms":0.0,"frameP99Ms":0.0,"realTimeFactor":0.0,)"
        R"("cpuPercent":0.0,"memoryMb":null,"underruns":0,"overruns":0,"stalls":0,"driftPpm":0.0,"warnings":[],)";
    const std::string echo =
        R"("recoveries":0,"echo":{"enabled":false,"available":false,"strength":0.5,"reference":"idle",)"
        R"("referenceDetail":"","referenceDevice":"","referenceRateHz":0,"referenceUnderruns":0,)"
        R"("referenceResets":0,"referenceDriftPpm":0.0,"referenceLagMs":0.0,"referenceSilent":false,)"
        R"("latencyMs":0.0,"erleDb":0.0,"delayMs":0.0,"delayFound":false,"doubleTalk":false,"converged":false,)"
        R"("signalActive":false},"room":null})";
    EXPECT_EQ(status::idle_event(api::EngineState::Stopped, std::nullopt, true, std::nullopt).to_json(),
              R"({"state":"stopped","failure":null,)" + tail +
                  R"("masterMuted":true,"recording":null,"realtimePriority":null,"recovery":null,)" + echo);
    // A failed state can still carry a recording. Its paths list holds just the one file that was
    // given.
    EXPECT_EQ(
        status::idle_event(api::EngineState::Failed, "Audio stopped: boom", false,
                           api::RecordingState{7, api::Tracks::Processed, {"/r/p.wav"}})
            .to_json(),
        R"({"state":"failed","failure":"Audio stopped: boom",)" + tail +
            R"("masterMuted":false,"recording":{"startedAtMs":7,"tracks":"processed","paths":["/r/p.wav"]},)"
            R"("realtimePriority":null,"recovery":null,)" +
            echo);
}

TEST(StatusRecords, ADegradedSuppressorAddsItsSentence) {
    auto s = running_status();
    s.suppressor_state = 4;
    // Emptied so that the sentence added by the mapping is the only warning left to count.
    s.warnings.clear();
    auto e =
        status::map_running(s, {}, false, std::nullopt, api::MicLevel::None, api::CallAppProblem::None, 0, 0);
    EXPECT_EQ(e.ns_status, api::NsStatus::Degraded);
    ASSERT_EQ(e.warnings.size(), 1u);
    // The next check compares with the constant itself and would follow any edit to it; the fixed
    // length makes a changed sentence show up here.
    EXPECT_EQ(e.warnings[0].size(), 80u);
    EXPECT_EQ(e.warnings[0], status::kDegradedWarning);
    EXPECT_EQ(e.memory_mb, std::nullopt);

    // The error text extends the same sentence and adds no second warning; the sentence is
    // expected last in the list.
    s.suppressor_error = "model stalled";
    e = status::map_running(s, {}, false, std::nullopt, api::MicLevel::None, api::CallAppProblem::None, 0, 0);
    EXPECT_EQ(e.warnings.back(), std::string(status::kDegradedWarning) + " Last error: model stalled");
}

TEST(StatusRecords, AnEmptyLatencySumIsWrittenAsNegativeZero) {
    es::EngineStatus s;
    // 0.004 rounds to 0.00 and -1.0 is below zero, so neither becomes a part and nothing is left
    // to add up.
    s.latency = {0.004, 0.0, -1.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    const auto e =
        status::map_running(s, {}, false, std::nullopt, api::MicLevel::None, api::CallAppProblem::None, 0, 0);
    EXPECT_TRUE(e.latency_parts.empty());
    // -0.0 == 0.0 holds for doubles, so only the written text can show the sign.
    EXPECT_NE(e.to_json().find(R"("latencyMs":-0.0,)"), std::string::npos);
}

// Microseconds become milliseconds with two decimals: 416 gives 0.42 and 2006 gives 2.01. The two
// overflow counts add up to 2, the 72000 recorded samples are expected as 1.5 seconds, and the
// absent first path is left out of the list.
TEST(StatusRecords, TheSummaryRoundsDurationAndFrameTimes) {
    es::EngineSummary summary;
    summary.metrics.frames = 5000;
    summary.metrics.p50_us = 416;
    summary.metrics.p99_us = 2006;
    summary.status.output_underrun_samples = 2;
    summary.status.input_overflow_samples = 1;
    summary.status.output_overflow_samples = 1;
    summary.failure = "Audio stopped: x";
    summary.recording =
        audio_engine::recording::RecordingSummary{std::nullopt, "/r/p.wav", 72000, 3, std::nullopt};
    EXPECT_EQ(status::map_summary(summary, 12.3456).to_json(),
              R"({"durationSec":12.35,"frames":5000,"frameP50Ms":0.42,"frameP99Ms":2.01,"underruns":2,)"
              R"("overruns":2,"stalls":0,"failure":"Audio stopped: x","recording":{"paths":["/r/p.wav"],)"
              R"("durationSec":1.5,"droppedSamples":3,"error":null}})");
}

}  // namespace

namespace {

TEST(StatusRecords, AnEnginesRoomIsWrittenWithItsRoundingAndNulls) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    audio_engine::room::RoomStatus room;
    // The numeric codes are expected as words: role 2 is "member", mode 1 is "speakerTiles" and
    // discovery 2 is "unavailable".
    room.role = 2;
    room.mode = 1;
    room.state = audio_engine::room::RoomLinkState::Reconnecting;
    room.room_name = "Lab";
    room.display_name = "Ann";
    room.node_id = 2;
    room.host_address = "192.168.1.20:47600";
    room.floor_held = true;
    room.discovery = 2;
    room.warnings = {"newest", "older"};
    audio_engine::room::RoomMemberStatus row;
    row.id = 2;
    row.name = "Ann";
    row.is_self = true;
    row.connected = true;
    row.level_db = nan;            // not finite: the floor of the scale
    // -612.5 tenths go away from zero to -613, so the text has -61.3.
    row.noise_floor_db = -61.25f;  // 0.1 dB
    row.erle_db = 12.34f;
    row.loss_percent = -0.5f;  // never below 0
    row.jitter_ms = 3.45f;
    room.members = {row};
    // A NaN round trip time becomes null, unlike the NaN level above, which becomes the floor of
    // the scale. 1.25 is a half and goes up to 1.3.
    room.net = {.tx_kbps = 41.26f,
                .rx_kbps = 80.04f,
                .loss_percent = 1.25f,
                .jitter_ms = 0.0f,
                .rtt_ms = nan,
                .wrong_code_attempts = 3,
                .dropped_packets = 7};
    room.playback = audio_engine::room::RoomPlaybackStatus{
        .removal_db = 18.06f, .delay_ms = std::nullopt, .ducking = true, .routing = false};

    EXPECT_EQ(
        status::map_room(room).to_json(),
        R"({"role":"member","mode":"speakerTiles","state":"reconnecting","roomName":"Lab","displayName":"Ann",)"
        R"("nodeId":2,"hostAddress":"192.168.1.20:47600","code":null,"invite":null,"fingerprint":null,)"
        R"("members":[{"id":2,"name":"Ann","isSelf":true,"isHost":false,"connected":true,"levelDb":-120.0,)"
        R"("noiseFloorDb":-61.3,"voice":false,"floor":false,"mixGainDb":null,"erleDb":12.3,"lossPercent":0.0,)"
        R"("jitterMs":3.5,"rawMicBusy":false}],"floorHeld":true,"rawMicBusy":false,"warnings":["newest","older"],)"
        R"("net":{"txKbps":41.3,"rxKbps":80.0,"lossPercent":1.3,"jitterMs":0.0,"rttMs":null,)"
        R"("wrongCodeAttempts":3,"droppedPackets":7},"playback":{"removalDb":18.1,"delayMs":null,)"
        R"("ducking":true,"routing":false},"discovery":"unavailable"})");

    // An engine without a room must give no room at all, not an empty one. With a room set, the
    // running status must carry the same record that map_room makes by itself.
    es::EngineStatus engine;
    EXPECT_EQ(status::map_running(engine, {}, false, std::nullopt, api::MicLevel::None,
                                  api::CallAppProblem::None, 0.0f, 0.0f)
                  .room,
              std::nullopt);
    engine.room = room;
    EXPECT_EQ(status::map_running(engine, {}, false, std::nullopt, api::MicLevel::None,
                                  api::CallAppProblem::None, 0.0f, 0.0f)
                  .room,
              status::map_room(room));
}

}  // namespace
