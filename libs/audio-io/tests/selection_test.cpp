// Choosing a device from a user's query, over lists built in the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "audio_io/device.hpp"

namespace {

using namespace audio_io::device;
using audio_io::AudioIoError;

DeviceInfo dev(std::string id, std::string name, bool is_default = false,
               std::optional<DeviceFormat> format = std::nullopt) {
    // The prefix is added here, so a query has to spell out "pulseaudio:mic" to match the id of a
    // device made with "mic". Each device is an input.
    return {"pulseaudio:" + id, std::move(name), format, Direction::Input, is_default};
}

const DeviceFormat kMono48{48000, 1, SampleFormat::F32, std::nullopt};
// The buffer range never reaches the display text: the ambiguous case below lists this format only
// as "44100 Hz, 2 ch, i16".
const DeviceFormat kStereo44{44100, 2, SampleFormat::I16, BufferSizeRange{64, 4096}};

struct SelectCase {
    // Also becomes the test name, so it must be unique and use only letters, digits and
    // underscores.
    const char* label;
    std::vector<DeviceInfo> devices;
    std::optional<std::string> query;
    // When this is empty the selection must fail and the error text is compared; otherwise the
    // error field is not looked at.
    std::optional<std::size_t> want;  // index, or the error text below
    std::string error = "";
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as the
// struct. Without it a failing case would be printed as raw bytes.
void PrintTo(const SelectCase& c, std::ostream* os) { *os << c.label; }

class Select : public testing::TestWithParam<SelectCase> {};

TEST_P(Select, ChoosesTheNamedDeviceOrExplains) {
    const auto& c = GetParam();
    // The view points into the string held by the test parameter, which outlives the call. A
    // missing query stays missing and does not turn into an empty text.
    const auto got = select_device_index(c.devices, Direction::Input,
                                         c.query ? std::optional<std::string_view>(*c.query) : std::nullopt);
    if (c.want) {
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(*got, *c.want);
    } else {
        ASSERT_FALSE(got.has_value()) << "chose " << *got;
        EXPECT_EQ(got.error().message(), c.error);
    }
}

// The cases fix the order of choice: exact id, then whole name, then part of a name, the last two
// ignoring case. For "mic" the device "Mic" at index 1 beats the earlier "Mic 2". For "écoute"
// index 0 wins only if É is folded as well; ASCII folding would fall through to the partial match
// at index 1. More than one match at the deciding step is an error that lists the candidates. A
// blank query counts as none, and of two devices marked as default the first is taken.
INSTANTIATE_TEST_SUITE_P(
    Queries, Select,
    testing::Values(
        // The id wins over names that contain the query; it is case-sensitive.
        SelectCase{
            "id_before_name", {dev("cable", "pulseaudio:mic Cable"), dev("mic", "USB")}, "pulseaudio:mic", 1},
        SelectCase{"id_trimmed", {dev("a", "A"), dev("b", "B")}, "  pulseaudio:b\t", 1},
        SelectCase{"id_case_sensitive_falls_to_name",
                   {dev("usb", "Desk"), dev("other", "PULSEAUDIO:USB headset")},
                   "PULSEAUDIO:USB",
                   1},
        SelectCase{"whole_name_before_substring", {dev("a", "Mic 2"), dev("b", "Mic")}, "mic", 1},
        SelectCase{"whole_name_unicode_case", {dev("a", "ÉCOUTE"), dev("b", "écoute 2")}, "écoute", 0},
        SelectCase{"substring_unique", {dev("a", "USB Mic"), dev("b", "Webcam")}, "cam", 1},
        SelectCase{
            "substring_ambiguous",
            {dev("m", "USB Mic", true, kMono48), dev("s", "USB Speakers", false, kStereo44)},
            "usb",
            std::nullopt,
            "input device query \"usb\" is ambiguous; candidates: [\"USB Mic (default) [pulseaudio:m] 48000 "
            "Hz, 1 ch, f32\", \"USB Speakers [pulseaudio:s] 44100 Hz, 2 ch, i16\"]"},
        SelectCase{
            "names_differing_in_case_are_ambiguous",
            {dev("a", "Studio"), dev("b", "x"), dev("c", "STUDIO")},
            "studio",
            std::nullopt,
            "input device query \"studio\" is ambiguous; candidates: [\"Studio [pulseaudio:a]\", \"STUDIO "
            "[pulseaudio:c]\"]"},
        SelectCase{"no_match_quotes_the_trimmed_query",
                   {dev("a", "Mic")},
                   " say \"hi\" ",
                   std::nullopt,
                   "no input device matches \"say \\\"hi\\\"\""},
        SelectCase{"blank_query_is_the_default",
                   {dev("a", "A"), dev("b", "B", true), dev("c", "C", true)},
                   " \t ",
                   1},
        SelectCase{"no_query_is_the_default", {dev("a", "A"), dev("b", "B", true)}, std::nullopt, 1},
        SelectCase{
            "no_default_marked", {dev("a", "A")}, "  ", std::nullopt, "no default input device available"},
        SelectCase{"empty_list_with_query", {}, "mic", std::nullopt, "no input device matches \"mic\""},
        SelectCase{
            "empty_list_without_query", {}, std::nullopt, std::nullopt, "no default input device available"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Select, NamesTheDirectionInItsErrors) {
    // With no devices, a missing query and an unmatched one still have to give different errors.
    const std::vector<DeviceInfo> none;
    EXPECT_EQ(select_device_index(none, Direction::Output, std::nullopt).error().message(),
              "no default output device available");
    EXPECT_EQ(select_device_index(none, Direction::Output, "x").error().message(),
              "no output device matches \"x\"");
}

TEST(AudioIoError, DisplayTexts) {
    using namespace audio_io::error;
    EXPECT_EQ(AudioIoError(UnsupportedSampleFormat{"dsdu8"}).message(), "unsupported sample format dsdu8");
    EXPECT_EQ(AudioIoError(InvalidConfig{"frame size is zero"}).message(),
              "invalid configuration: frame size is zero");
    EXPECT_EQ(AudioIoError(Resampler{"bad ratio"}).message(), "resampler error: bad ratio");
    EXPECT_EQ(AudioIoError(Backend{"Connection refused"}).message(),
              "audio backend error: Connection refused");
    // The query is quoted with escapes: the backslash is doubled and the line break is written as
    // \n, so the message stays on one line.
    EXPECT_EQ(fmt::format("{}", AudioIoError::no_match("output", "a\\b\n")),
              "no output device matches \"a\\\\b\\n\"");
    // An empty candidate list still prints its brackets.
    EXPECT_EQ(AudioIoError::ambiguous("input", "q", {}).message(),
              "input device query \"q\" is ambiguous; candidates: []");
}

TEST(DeviceFormat, DisplayText) {
    EXPECT_EQ(fmt::format("{}", kMono48), "48000 Hz, 1 ch, f32");
    EXPECT_EQ(fmt::format("{} {}", Direction::Input, Direction::Output), "input output");
}

}  // namespace
