/*
 * Checks the short on-screen message: its text, the page address that shows it, its JSON form, how
 * long it stays and where it appears. A message is chosen by two small numbers, a kind and a
 * value, and the table below runs each pair through both the text and the address function so that
 * the two agree.
 */
#include "shell/hud_model.hpp"

#include <gtest/gtest.h>

namespace {

// One row holds the two input numbers, then the expected message and the expected page address.
struct MessageCase {
    std::uint8_t kind;
    std::uint8_t value;
    hud::HudShow shown;
    const char* address;
};

class Messages : public testing::TestWithParam<MessageCase> {};

TEST_P(Messages, SayWhatChangedOrWhatIsWrong) {
    const auto& c = GetParam();
    EXPECT_EQ(hud::message(c.kind, c.value), c.shown);
    EXPECT_EQ(hud::page_address(c.kind, c.value), c.address);
}

// Kind 0 reports the switch, 1 the microphone level and 2 the call app. The rows also fix the
// edges: value 0 of a warning gives no text, level 7 reads as too loud, and the unknown kind 3 is
// treated as a call app warning.
INSTANTIATE_TEST_SUITE_P(
    Table, Messages,
    testing::Values(
        MessageCase{0, 1, {true, "Noise removal on", ""}, "index.html?view=hud&on=1&warn="},
        MessageCase{0, 0, {false, "Noise removal off", ""}, "index.html?view=hud&on=0&warn="},
        MessageCase{1, 1, {false, "Mic too quiet", "quiet"}, "index.html?view=hud&on=0&warn=quiet"},
        MessageCase{1, 2, {false, "Mic too loud", "loud"}, "index.html?view=hud&on=0&warn=loud"},
        MessageCase{1, 7, {false, "Mic too loud", "loud"}, "index.html?view=hud&on=0&warn=loud"},
        MessageCase{1, 0, {false, "", ""}, "index.html?view=hud&on=0&warn="},
        MessageCase{
            2, 1, {false, "Your call app can’t hear you", "call"}, "index.html?view=hud&on=0&warn=call"},
        MessageCase{
            3, 2, {false, "Your call app can’t hear you", "call"}, "index.html?view=hud&on=0&warn=call"},
        MessageCase{2, 0, {false, "", ""}, "index.html?view=hud&on=0&warn="}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// The comparison is of raw text, so key order matters, and the curly apostrophe must stay
// unescaped.
TEST(HudShow, WritesItsKeysInOrder) {
    EXPECT_EQ(hud::message(2, 1).to_json(),
              "{\"on\":false,\"text\":\"Your call app can’t hear you\",\"warn\":\"call\"}");
    EXPECT_EQ(hud::message(0, 1).to_json(), "{\"on\":true,\"text\":\"Noise removal on\",\"warn\":\"\"}");
}

TEST(HudTiming, ASwitchStaysBrieferThanAWarning) {
    EXPECT_EQ(hud::display_time(0).count(), 1200);
    EXPECT_EQ(hud::display_time(1).count(), 3000);
    EXPECT_EQ(hud::display_time(2).count(), 3000);
}

// Moving between the two active modes shows nothing, and neither does setting the same mode again.
TEST(HudModes, OnlyASwitchBetweenOffAndOnIsConfirmed) {
    using processing::ProcessingMode;
    EXPECT_FALSE(hud::mode_change_shows(ProcessingMode::Automatic, ProcessingMode::AlwaysOn));
    EXPECT_TRUE(hud::mode_change_shows(ProcessingMode::Off, ProcessingMode::Automatic));
    EXPECT_TRUE(hud::mode_change_shows(ProcessingMode::AlwaysOn, ProcessingMode::Off));
    EXPECT_FALSE(hud::mode_change_shows(ProcessingMode::Off, ProcessingMode::Off));
}

// The arguments are the work area's left, top and width, then the scale. The expected values imply
// a message 280 logical pixels wide: (1920 - 280) / 2 = 820, and 27 + 56 = 83. At scale 2 both
// sizes double: (2561 - 560) / 2 = 1000.5, and the top is 112.
TEST(HudPlacement, CentredInTheWorkArea56LogicalPixelsBelowItsTop) {
    const auto one = hud::position(0, 27, 1920, 1);
    EXPECT_EQ(one.left, 820);
    EXPECT_EQ(one.top, 83);
    const auto two = hud::position(1920, 0, 2561, 2);
    EXPECT_EQ(two.left, 1920 + 1001);  // 1000.5 rounds away from zero
    EXPECT_EQ(two.top, 112);
}

}  // namespace
