// The processing phase and status line shown in the tray and the windows.
#include <gtest/gtest.h>

#include "controller/status/processing_state.hpp"

namespace {

using processing::ProcessingMode;
using processing::ProcessingPhase;
using processing::ReaderActive;

struct PhaseCase {
    const char* name;
    ProcessingMode mode;
    ReaderActive reader;
    bool problem;
    // The engine state as a plain number, handed to ProcessingState::make. In Automatic mode with
    // the reader at No, the table gives Sleeping for 0, Waking for 1 and Ending for 2.
    std::uint8_t engine;
    ProcessingPhase phase;
    const char* line;
};
class Phases : public testing::TestWithParam<PhaseCase> {};

TEST_P(Phases, FollowTheModeTheReaderAndTheEngine) {
    processing::ProcessingInfo info;
    info.mode = GetParam().mode;
    info.reader_active = GetParam().reader;
    // The presence of a problem is what matters here; its text does not appear in the expected
    // status line.
    if (GetParam().problem) info.problem = "No output device is chosen.";
    // The `ending` and `detection_unavailable` fields keep their defaults, so the Ending phase and
    // the "cannot detect calls here" line must come from the mode, the reader and the engine
    // value.
    const auto state = processing::ProcessingState::make(info, GetParam().engine);
    EXPECT_EQ(state.phase, GetParam().phase);
    EXPECT_EQ(state.status_line, GetParam().line);
    // `on` reflects the chosen mode, not whether the engine runs: "alwaysStopped" expects true
    // although its phase is Problem.
    EXPECT_EQ(state.on, GetParam().mode != ProcessingMode::Off);
}

// The cases fix which input wins. Off mode hides a problem and an active reader. In Automatic mode
// a stopped engine is normal while the reader is No, giving Sleeping, but with an Unknown reader
// the same 0 is a Problem, as no call could be noticed to start it. In "autoStarting" a problem is
// set, yet engine value 1 still shows Waking, while "autoProblemFailed" with 3 shows Problem even
// with an active reader.
INSTANTIATE_TEST_SUITE_P(
    Table, Phases,
    testing::Values(PhaseCase{"offWithProblem", ProcessingMode::Off, ReaderActive::Yes, true, 3,
                              ProcessingPhase::Off, "Off"},
                    PhaseCase{"alwaysStopped", ProcessingMode::AlwaysOn, ReaderActive::No, false, 0,
                              ProcessingPhase::Problem, "Always \u00b7 not running"},
                    PhaseCase{"alwaysRunning", ProcessingMode::AlwaysOn, ReaderActive::No, false, 2,
                              ProcessingPhase::On, "Always \u00b7 running"},
                    PhaseCase{"autoSleeping", ProcessingMode::Automatic, ReaderActive::No, false, 0,
                              ProcessingPhase::Sleeping, "Only during calls \u00b7 waiting for a call"},
                    PhaseCase{"autoUnknownStopped", ProcessingMode::Automatic, ReaderActive::Unknown, false,
                              0, ProcessingPhase::Problem, "Only during calls \u00b7 not running"},
                    PhaseCase{"autoUnknownRunning", ProcessingMode::Automatic, ReaderActive::Unknown, false,
                              2, ProcessingPhase::On,
                              "Only during calls \u00b7 on (cannot detect calls here)"},
                    PhaseCase{"autoInCall", ProcessingMode::Automatic, ReaderActive::Yes, false, 2,
                              ProcessingPhase::InCall, "Only during calls \u00b7 in a call"},
                    PhaseCase{"autoEnding", ProcessingMode::Automatic, ReaderActive::No, false, 2,
                              ProcessingPhase::Ending, "Only during calls \u00b7 call ended, stopping soon"},
                    PhaseCase{"autoStarting", ProcessingMode::Automatic, ReaderActive::No, true, 1,
                              ProcessingPhase::Waking, "Only during calls \u00b7 starting"},
                    PhaseCase{"autoProblemFailed", ProcessingMode::Automatic, ReaderActive::Yes, true, 3,
                              ProcessingPhase::Problem, "Only during calls \u00b7 not running"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
