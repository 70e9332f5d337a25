// The golden texts of the records the controller's own types write: the
// "processing-state" payload and the device-listing child's report.
#include <gtest/gtest.h>

#include "controller/devices/report.hpp"
#include "controller/status/processing_state_json.hpp"
#include "records_testing/golden.hpp"

namespace {

// The status line, the on flag and the phase are set by hand beside the info, so the text depends
// on the writer alone and not on the code that works them out.
TEST(Golden, ProcessingState) {
    processing::ProcessingState state;
    state.info.mode = processing::ProcessingMode::AlwaysOn;
    state.info.last_on_mode = processing::ProcessingMode::AlwaysOn;
    state.info.quality = processing::Quality::Max;
    state.info.reader_active = processing::ReaderActive::Yes;
    state.info.shortcut = "Alt+Cmd+M";
    state.info.shortcut_error = "The shortcut is taken.";
    state.info.problem = "No microphone";
    state.status_line = "On";
    state.on = true;
    state.phase = processing::ProcessingPhase::On;
    records_testing::expect_golden("processing-state", processing::to_json(state));
}

TEST(Golden, DeviceReport) {
    devices::Devices lists;
    // The values follow the field order id, name, is_default, sample_rate, channels; the output
    // below leaves the last two unknown to cover their null form.
    lists.inputs.push_back({"pulseaudio:mic", "Mic", true, 48000, 1});
    lists.outputs.push_back({"pulseaudio:out", "Out", false, std::nullopt, std::nullopt});
    records_testing::expect_golden("device-report", devices::write_report(lists));
    // The same writer takes an error in place of the lists, and that form has a golden text of its
    // own.
    records_testing::expect_golden("device-report-error",
                                   devices::write_report(std::unexpected(std::string("No devices: busy"))));
}

}  // namespace
