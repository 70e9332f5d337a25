// Which source is the virtual microphone and which of its streams are readers.
#include "controller/governor/readers_rules.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "controller/governor/readers.hpp"

namespace {

using readers::ReaderPoll;
using readers::SourceRow;
using readers::StreamRow;

// In the first list row 2 comes earlier and its description fits the microphone, yet row 7 wins: a
// match on the name anywhere in the list beats a match on a description.
TEST(FindVirtualMic, PrefersTheSourceNameThenTheDescriptionAndNeverAMonitor) {
    const std::vector<SourceRow> by_name = {{1, "alsa_input.pci", "Built-in Audio", false},
                                            {2, "other", "Vellumix Microphone (copy)", false},
                                            {7, "vellumix_mic", "Renamed", false}};
    EXPECT_EQ(readers::find_virtual_mic(by_name), 7u);

    // Row 3 fits by description but is a monitor, so it is passed over. Row 4 shows that the
    // description is compared without regard to case and may have other words around the phrase.
    const std::vector<SourceRow> by_description = {{3, "vellumix.monitor", "VELLUMIX MICROPHONE", true},
                                                   {4, "remapped", "my vellumix microphone", false}};
    EXPECT_EQ(readers::find_virtual_mic(by_description), 4u);

    const std::vector<SourceRow> none = {{5, "vellumix.monitor", "Monitor of Vellumix Output", true},
                                         {6, "mic", "Headset", false}};
    EXPECT_EQ(readers::find_virtual_mic(none), std::nullopt);
}

// The source is the id of the virtual microphone, or nullopt when there is none. A stream row
// begins with the id of the source it reads, then whether it is corked, then a text that is
// "peaks" for a level meter; the two optional flags after that mark a meter and our own capture.
struct DecideCase {
    const char* name;
    std::optional<std::uint32_t> source;
    std::vector<StreamRow> streams;
    ReaderPoll want;
};
class Decide : public testing::TestWithParam<DecideCase> {};

TEST_P(Decide, CountsRunningStreamsOfOtherProgramsThatAreNotLevelMeters) {
    EXPECT_EQ(readers::decide(GetParam().source, GetParam().streams), GetParam().want);
}

// One real reader is enough: in meterAndRecorder the meter is skipped and the second stream gives
// Reading. Without a source the answer is Unknown and not Idle, even though a stream is running.
INSTANTIATE_TEST_SUITE_P(
    Streams, Decide,
    testing::Values(
        DecideCase{"noSource", std::nullopt, {{7, false, ""}}, ReaderPoll::Unknown},
        DecideCase{"noStreams", 7, {}, ReaderPoll::Idle},
        DecideCase{"recorder", 7, {{7, false, "speex-float-1"}}, ReaderPoll::Reading},
        DecideCase{"otherSource", 7, {{3, false, ""}}, ReaderPoll::Idle},
        DecideCase{"corked", 7, {{7, true, ""}}, ReaderPoll::Idle},
        DecideCase{"peakMeter", 7, {{7, false, "peaks"}}, ReaderPoll::Idle},
        DecideCase{"pipewirePeakMeter", 7, {{7, false, "PipeWire", true}}, ReaderPoll::Idle},
        DecideCase{"meterAndRecorder", 7, {{7, false, "peaks"}, {7, false, ""}}, ReaderPoll::Reading},
        DecideCase{"ourOwnCapture", 7, {{7, false, "", false, true}}, ReaderPoll::Idle},
        DecideCase{
            "ourOwnCaptureAndACall", 7, {{7, false, "", false, true}, {7, false, ""}}, ReaderPoll::Reading}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NoDetection, CannotDetectAndNeverCallsBack) {
    readers::NoDetection source;
    // Read after both watch and poll, so a callback made from inside either call would show.
    bool called = false;
    source.watch(std::make_shared<const readers::WatchCallback>([&] { called = true; }));
    EXPECT_EQ(source.poll(), ReaderPoll::Unknown);
    EXPECT_FALSE(source.can_detect());
    EXPECT_FALSE(called);
}

}  // namespace
