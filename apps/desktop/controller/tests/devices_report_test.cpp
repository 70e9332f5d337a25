/*
 * Pins the JSON text that carries a device listing, or the error that took its place. The writer
 * is compared with exact texts, the reader is fed both the writer's output and a table of
 * hand-written texts, and the line finder is run on reports mixed with log lines. A read has two
 * layers: the outer one says whether the text was a report at all, the inner one holds the listing
 * or the error it carried.
 */
#include "controller/devices/report.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fake_device_source.hpp"

namespace {

using devices::DeviceInfo;
using devices::Devices;
using devices::DevicesResult;

// The input has a known format and the output has none, so both shapes of a device are covered.
// The quotes in the output's name make the writer escape them.
Devices two_devices() {
    return Devices{
        .inputs = {devices_testing::device("pulseaudio:mic", "Mic", true, 48000, 1)},
        .outputs = {devices_testing::device("pulseaudio:spk", "Speaker \"A\"", false)},
    };
}

TEST(DeviceReport, IsWrittenCompactlyWithNullForAnUnknownFormat) {
    EXPECT_EQ(devices::write_report(two_devices()),
              R"({"Ok":{"inputs":[{"id":"pulseaudio:mic","name":"Mic","isDefault":true,"sampleRate":48000,)"
              R"("channels":1}],"outputs":[{"id":"pulseaudio:spk","name":"Speaker \"A\"","isDefault":false,)"
              R"("sampleRate":null,"channels":null}]}})");
    EXPECT_EQ(devices::write_report(std::unexpected(std::string("no server"))), R"({"Err":"no server"})");
    // An empty listing is still a success and keeps both arrays, so a reader can tell it from an
    // error.
    EXPECT_EQ(devices::write_report(Devices{}), R"({"Ok":{"inputs":[],"outputs":[]}})");
}

TEST(DeviceReport, ReadsBackWhatIsWritten) {
    const auto ok = devices::read_report(devices::write_report(two_devices()));
    // Both layers must hold before the double dereference below: first that the text was read,
    // then that it carried a listing.
    ASSERT_TRUE(ok && *ok);
    EXPECT_EQ(**ok, two_devices());
    const auto err = devices::read_report(devices::write_report(std::unexpected(std::string("gone"))));
    ASSERT_TRUE(err);
    // The outer layer succeeds here and only the inner one fails: a reported error is a readable
    // report.
    ASSERT_FALSE(*err);
    EXPECT_EQ(err->error(), "gone");
}

struct ReportCase {
    const char* text;
    bool readable;
};
class ReportText : public testing::TestWithParam<ReportCase> {};

TEST_P(ReportText, IsReadOnlyWhenEveryRuleHolds) {
    EXPECT_EQ(devices::read_report(GetParam().text).has_value(), GetParam().readable) << GetParam().text;
}

// Unknown keys and outer spaces are accepted, and a missing format is allowed. A missing isDefault
// or outputs, a repeated key, Ok beside Err, a non-string Err and trailing text each make the
// whole text unreadable. The number cases sit just past the field types: 65536 is one more than
// the 16-bit channels can hold, and 4294967296 one more than the 32-bit sample_rate. Negative and
// fractional rates are refused too, not rounded.
INSTANTIATE_TEST_SUITE_P(
    Texts, ReportText,
    testing::Values(
        ReportCase{R"(  {"Ok":{"inputs":[],"outputs":[]}}  )", true},
        ReportCase{R"({"Ok":{"inputs":[{"id":"a","name":"A","isDefault":true}],"outputs":[]}})", true},
        ReportCase{
            R"({"Ok":{"inputs":[{"id":"a","name":"A","isDefault":true,"extra":[1]}],"outputs":[],"x":1}})",
            true},
        ReportCase{R"({"Ok":{"inputs":[{"id":"a","name":"A"}],"outputs":[]}})", false},
        ReportCase{R"({"Ok":{"inputs":[{"id":"a","name":"A","isDefault":true,"id":"b"}],"outputs":[]}})",
                   false},
        ReportCase{R"({"Ok":{"inputs":[],"outputs":[],"inputs":[]}})", false},
        ReportCase{
            R"({"Ok":{"inputs":[{"id":"a","name":"A","isDefault":true,"sampleRate":-1}],"outputs":[]}})",
            false},
        ReportCase{
            R"({"Ok":{"inputs":[{"id":"a","name":"A","isDefault":true,"sampleRate":4.5}],"outputs":[]}})",
            false},
        ReportCase{
            R"({"Ok":{"inputs":[{"id":"a","name":"A","isDefault":true,"channels":65536}],"outputs":[]}})",
            false},
        ReportCase{R"({"Ok":{"inputs":[{"id":"a","name":"A","isDefault":true,"sampleRate":4294967296}],)"
                   R"("outputs":[]}})",
                   false},
        ReportCase{R"({"Ok":{"inputs":[]}})", false},
        ReportCase{R"({"Ok":{"inputs":[],"outputs":[]},"Err":"x"})", false},
        ReportCase{R"({"Err":3})", false}, ReportCase{R"({"Ok":{"inputs":[],"outputs":[]}} trailing)", false},
        ReportCase{R"([])", false}, ReportCase{"", false}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(DeviceReport, TheLastReportLineWinsOverLogLinesAroundIt) {
    const std::string first = devices::write_report(std::unexpected(std::string("first")));
    const std::string last = devices::write_report(std::unexpected(std::string("last")));
    // The earlier report loses to the later one, and the lines after it, one of them ending in a
    // brace, do not hide it. The reports end in a carriage return here, which must not spoil the
    // reading.
    const auto found =
        devices::last_report("starting\n" + first + "\r\n" + last + "\r\n  listed   \nnot a report {\n\n");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->error(), "last");
    EXPECT_FALSE(devices::last_report("nothing\nhere\n"));
    EXPECT_FALSE(devices::last_report(""));
}

}  // namespace
