// The JSON texts of the command records: key order, nulls for absent
// optionals, the pinned choice texts and the number forms.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "records/app_state.hpp"
#include "records/devices.hpp"
#include "records/rooms.hpp"
#include "records/session_summary.hpp"
#include "records/status_event.hpp"
#include "sample_records.hpp"

namespace {

// The text is the full expected output, including the `null` that stands in for values JSON cannot
// express.
struct NumberCase {
    double value;
    const char* text;
};
class NumberText : public testing::TestWithParam<NumberCase> {};

TEST_P(NumberText, IsTheShortestRoundTripWithAFraction) {
    api::JsonWriter w;
    w.number(GetParam().value);
    EXPECT_EQ(w.text(), GetParam().text);
}

// Whole numbers keep a fraction, as in `-120.0`, and negative zero keeps its sign, while `1e+21`
// has an exponent and gets no fraction. NaN and infinity have no JSON form and become null. Cases
// are named by index because minus signs and dots are not allowed in test names.
INSTANTIATE_TEST_SUITE_P(Values, NumberText,
                         testing::Values(NumberCase{-120.0, "-120.0"}, NumberCase{0.1, "0.1"},
                                         NumberCase{-0.0, "-0.0"}, NumberCase{12.34, "12.34"},
                                         NumberCase{1e21, "1e+21"},
                                         NumberCase{std::numeric_limits<double>::quiet_NaN(), "null"},
                                         NumberCase{-std::numeric_limits<double>::infinity(), "null"}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(JsonWriter, EscapesQuotesBackslashesAndControlCharacters) {
    api::JsonWriter w;
    w.string("a\"b\\c\n\x01\xc3\xa9");
    EXPECT_EQ(w.text(), R"("a\"b\\c\n\u0001é")");
}

TEST(AppStateJson, WritesEveryKeyInOrderWithNullsForWhatIsAbsent) {
    api::AppState s;
    // The settings are JSON text already and are placed in the output as an object; quoting them
    // as a string would break the expected text.
    s.settings_json = R"({"version":1})";
    s.presets = {"Calls", "Music"};
    s.recordings_dir = "/home/a/Music/Vellumix/Recordings";
    s.config_dir = "/home/a/.config/Vellumix";
    // Fields not set above show their defaults: the engine is stopped, audio is starting, lists
    // are empty arrays and absent optionals are written as null instead of being left out.
    EXPECT_EQ(s.to_json(),
              R"({"engine":"stopped","failure":null,"settings":{"version":1},"restartRequired":false,)"
              R"("masterMuted":false,"presets":["Calls","Music"],"recording":null,)"
              R"("recordingsDir":"/home/a/Music/Vellumix/Recordings","configDir":"/home/a/.config/Vellumix",)"
              R"("webStorageDirs":[],"simulated":false,)"
              R"("outputIssue":null,"audio":"starting","settingsNotSaved":null})");

    // With the optionals filled, the recording and the output issue become nested objects. The
    // start time in milliseconds is larger than 32 bits can hold and must come out in full.
    EXPECT_EQ(
        sample::app_state().to_json(),
        R"({"engine":"failed","failure":"Could not start the audio engine: x","settings":{"version":1},)"
        R"("restartRequired":true,"masterMuted":true,"presets":["Calls","Music"],)"
        R"("recording":{"startedAtMs":1700000000123,"tracks":"both",)"
        R"("paths":["/r/a-original.wav","/r/a-processed.wav"]},)"
        R"("recordingsDir":"/home/a/Music/Vellumix/Recordings","configDir":"/home/a/.config/Vellumix",)"
        R"("webStorageDirs":["/home/a/.cache/vellumix","/home/a/.local/share/vellumix"],"simulated":true,)"
        R"("outputIssue":{"deviceName":"Speakers","chosen":true},"audio":"busy",)"
        R"("settingsNotSaved":"No space left on device"})");
}

TEST(SessionSummaryJson, WritesTheRecordingSummaryInside) {
    // The whole value 1.0 keeps its fraction while the counts are written as plain integers, so
    // the two kinds of number stay distinct in the text.
    EXPECT_EQ(sample::bare_session_summary().to_json(),
              R"({"durationSec":12.5,"frames":1250,"frameP50Ms":0.42,"frameP99Ms":1.0,"underruns":1,)"
              R"("overruns":2,"stalls":3,"failure":null,"recording":null})");
    // Differs from the bare summary only in the failure and the recording; the recording has an
    // `error` of its own, which is null even though the session failed.
    EXPECT_EQ(sample::session_summary().to_json(),
              R"({"durationSec":12.5,"frames":1250,"frameP50Ms":0.42,"frameP99Ms":1.0,"underruns":1,)"
              R"("overruns":2,"stalls":3,"failure":"Audio stopped: boom",)"
              R"("recording":{"paths":["/r/x-processed.wav"],"durationSec":2.25,"droppedSamples":0,)"
              R"("error":null}})");
}

TEST(RecordingStateJson, NamesTheTracksByTheirTexts) {
    // The extra parentheses are needed because commas inside braces would otherwise split the
    // macro's arguments.
    EXPECT_EQ((api::RecordingState{5, api::Tracks::Original, {"/a"}}.to_json()),
              R"({"startedAtMs":5,"tracks":"original","paths":["/a"]})");
    EXPECT_EQ(api::parse_tracks("both"), api::Tracks::Both);
    // Matching is case-sensitive, and an unknown text gives an empty optional rather than a
    // default choice.
    EXPECT_EQ(api::parse_tracks("Both"), std::nullopt);
    EXPECT_EQ(api::parse_tracks("processed"), api::Tracks::Processed);
}

TEST(FoundRoomJson, WritesTheRoomIdAsEightHexDigits) {
    // The sample's id 0x1a2b has only four hex digits, so the text is padded with zeros to
    // `00001a2b`, in lower case and as a string.
    EXPECT_EQ(sample::found_room().to_json(),
              R"({"name":"Studio","address":"192.168.1.20:47600","mode":"speakerTiles","members":3,)"
              R"("roomId":"00001a2b"})");
}

TEST(RoomStatusJson, WritesNullsForAbsentFigures) {
    // Names that were not set are empty strings, whereas unknown figures and addresses are null.
    // The member's mix gain is absent and its loss is a measured 0.0, so null and zero must not be
    // merged.
    EXPECT_EQ(sample::room_status().to_json(),
              R"({"role":"member","mode":"singleAudio","state":"starting","roomName":"","displayName":"",)"
              R"("nodeId":null,"hostAddress":null,"code":null,"invite":null,"fingerprint":null,)"
              R"("members":[{"id":7,"name":"Ann","isSelf":true,"isHost":false,"connected":true,)"
              R"("levelDb":-30.5,"noiseFloorDb":-70.0,"voice":true,"floor":false,"mixGainDb":null,)"
              R"("erleDb":12.0,"lossPercent":0.0,"jitterMs":1.5,"rawMicBusy":false}],"floorHeld":false,)"
              R"("rawMicBusy":false,"warnings":[],"net":{"txKbps":0.0,"rxKbps":0.0,"lossPercent":0.0,)"
              R"("jitterMs":0.0,"rttMs":null,"wrongCodeAttempts":0,"droppedPackets":0},"playback":null,)"
              R"("discovery":"off"})");
}

TEST(ChoiceTexts, AreThePinnedOnes) {
    // The spelling follows no single rule: `permission_denied` uses an underscore while
    // `warmingUp` and `hostGone` use inner capitals. Deriving the texts from one naming scheme
    // would change some of them.
    EXPECT_EQ(api::to_text(api::EngineState::Failed), "failed");
    EXPECT_EQ(api::to_text(api::AudioStatus::Busy), "busy");
    EXPECT_EQ(api::to_text(api::EchoReference::PermissionDenied), "permission_denied");
    EXPECT_EQ(api::to_text(api::NsStatus::WarmingUp), "warmingUp");
    EXPECT_EQ(api::to_text(api::RoomLinkState::HostGone), "hostGone");
    EXPECT_EQ((api::MicLevelEvent{api::MicLevel::Quiet}.to_json()), R"({"warning":"quiet"})");
    EXPECT_EQ((api::CallAppEvent{api::CallAppProblem::WrongOutput}.to_json()),
              R"({"problem":"wrongOutput"})");
}

TEST(DevicesJson, WritesUnknownFormatsAsNullAndReadsThemBack) {
    const auto devices = sample::devices();
    const auto text = devices.to_json();
    EXPECT_EQ(text,
              R"({"inputs":[{"id":"pulseaudio:mic","name":"Mic \"A\"","isDefault":true,"sampleRate":48000,)"
              R"("channels":2}],"outputs":[{"id":"pulseaudio:out","name":"Out","isDefault":false,)"
              R"("sampleRate":null,"channels":null}]})");
    // Reading the text back must give an equal record, so the null rate and channels of the output
    // have to return as empty optionals and not as zero.
    EXPECT_EQ(api::parse_devices(text), devices);
}

// `readable` says only whether the report is accepted; the values read are not compared in these
// cases.
struct ReadCase {
    const char* name;
    const char* text;
    bool readable;
};
class DevicesRead : public testing::TestWithParam<ReadCase> {};

TEST_P(DevicesRead, RefusesBrokenReportsAndSkipsUnknownKeys) {
    const auto read = api::parse_devices(GetParam().text);
    // error() may be called only when there is no value, hence the choice before it is added to
    // the message.
    EXPECT_EQ(read.has_value(), GetParam().readable) << (read ? "" : read.error());
}

// The format may be left out or null, but `isDefault` and both lists are required. Unknown keys
// are skipped, yet a repeated key inside a skipped value still refuses the report. The channel
// count 65536 is one more than 16 bits can hold, and a negative or fractional rate is refused
// instead of being converted.
INSTANTIATE_TEST_SUITE_P(
    Reports, DevicesRead,
    testing::Values(
        ReadCase{"formatLeftOut", R"({"inputs":[{"id":"a","name":"A","isDefault":false}],"outputs":[]})",
                 true},
        ReadCase{"extraKeys",
                 R"({"inputs":[{"id":"a","name":"A","isDefault":false,"x":{"y":[1]}}],"outputs":[],"z":1})",
                 true},
        ReadCase{"noIsDefault", R"({"inputs":[{"id":"a","name":"A"}],"outputs":[]})", false},
        ReadCase{"noOutputs", R"({"inputs":[]})", false},
        ReadCase{"duplicateDeviceKey",
                 R"({"inputs":[{"id":"a","id":"b","name":"A","isDefault":false}],"outputs":[]})", false},
        ReadCase{"duplicateListKey", R"({"inputs":[],"inputs":[],"outputs":[]})", false},
        ReadCase{"duplicateInsideSkipped", R"({"inputs":[],"outputs":[],"x":{"k":1,"k":2}})", false},
        ReadCase{"negativeRate",
                 R"({"inputs":[{"id":"a","name":"A","isDefault":false,"sampleRate":-1}],"outputs":[]})",
                 false},
        ReadCase{"channelsTooWide",
                 R"({"inputs":[{"id":"a","name":"A","isDefault":false,"channels":65536}],"outputs":[]})",
                 false},
        ReadCase{"fractionalRate",
                 R"({"inputs":[{"id":"a","name":"A","isDefault":false,"sampleRate":48000.5}],"outputs":[]})",
                 false},
        ReadCase{"nullFormat",
                 R"({"inputs":[{"id":"a","name":"A","isDefault":true,"sampleRate":null,"channels":null}],)"
                 R"("outputs":[]})",
                 true},
        ReadCase{"notJson", R"({"inputs":[)", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
