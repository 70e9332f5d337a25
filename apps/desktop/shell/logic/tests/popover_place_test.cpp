#include "shell/popover_place.hpp"

#include <gtest/gtest.h>

namespace {

using popover::Rect;

struct PlaceCase {
    const char* name;
    Rect icon;
    Rect screen;
    double w, h, m;
    double x, y;
};

class Place : public testing::TestWithParam<PlaceCase> {};

TEST_P(Place, KeepsThePanelOnTheScreenNextToTheIcon) {
    const auto& c = GetParam();
    const auto at = popover::place(c.icon, c.screen, c.w, c.h, c.m);
    EXPECT_DOUBLE_EQ(at.x, c.x);
    EXPECT_DOUBLE_EQ(at.y, c.y);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Place,
    testing::Values(
        // A top panel: below the icon, centred on it.
        PlaceCase{"topBar", {900, 0, 24, 24}, {0, 0, 1920, 1080}, 320, 254, 8, 752, 32},
        // Near the right edge: pushed left, 8 px inside.
        PlaceCase{"rightEdge", {1900, 0, 20, 24}, {0, 0, 1920, 1080}, 320, 254, 8, 1592, 32},
        // A bottom panel: above the icon.
        PlaceCase{"bottomBar", {900, 1056, 24, 24}, {0, 0, 1920, 1080}, 320, 254, 8, 752, 794},
        // The icon exactly at the centre counts as the lower half.
        PlaceCase{"centre", {950, 530, 20, 20}, {0, 0, 1920, 1080}, 320, 254, 8, 800, 268},
        // A screen narrower (and lower) than the panel: its left and top edges.
        PlaceCase{"tinyScreen", {100, 10, 20, 20}, {50, 40, 300, 200}, 320, 254, 8, 58, 48},
        // A second monitor to the right.
        PlaceCase{"secondMonitor", {1930, 0, 24, 24}, {1920, 0, 1280, 1024}, 320, 254, 8, 1928, 32}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Placement, SubtractsThePagesMarginsAndAnchorsTheArrowOnTheIcon) {
    const auto margins = popover::panel_margins(true);
    EXPECT_EQ(margins.left, 24);
    EXPECT_EQ(margins.right, 24);
    EXPECT_EQ(margins.top, 14);
    EXPECT_EQ(margins.bottom, 32);
    // A top bar at scale 1: the panel 8 px under the icon, the window 14 px above that.
    const auto p = popover::placement({900, 0, 24, 24}, {0, 0, 1920, 1080}, 368, 300, 1, margins);
    EXPECT_EQ(p.window_x, 900 + 12 - 160 - 24);
    EXPECT_EQ(p.window_y, 24 + 8 - 14);
    EXPECT_DOUBLE_EQ(p.anchor, 184);
    // At the right edge the arrow follows the icon and stops at 322.
    const auto edge = popover::placement({1910, 0, 10, 24}, {0, 0, 1920, 1080}, 368, 300, 1, margins);
    EXPECT_EQ(edge.window_x, 1920 - 8 - 320 - 24);
    EXPECT_DOUBLE_EQ(edge.anchor, 322);
}

TEST(Placement, WorksInPhysicalPixelsAndAnchorsInLogicalOnes) {
    // Scale 2: everything physical doubles, the anchor stays logical.
    const auto p =
        popover::placement({1800, 0, 48, 48}, {0, 0, 3840, 2160}, 736, 600, 2, popover::panel_margins(true));
    EXPECT_EQ(p.window_x, 1824 - 320 - 48);
    EXPECT_EQ(p.window_y, 48 + 16 - 28);
    EXPECT_DOUBLE_EQ(p.anchor, 184);
}

TEST(Placement, WithoutTheNativeStyleThePanelIsTheWholeWindow) {
    const auto p =
        popover::placement({900, 0, 24, 24}, {0, 0, 1920, 1080}, 368, 300, 1, popover::panel_margins(false));
    EXPECT_EQ(p.window_x, 912 - 184);
    EXPECT_EQ(p.window_y, 32);
}

TEST(Placement, RoundsHalvesAwayFromZero) {
    EXPECT_EQ(popover::round_pixel(10.5), 11);
    EXPECT_EQ(popover::round_pixel(-10.5), -11);
    EXPECT_EQ(popover::round_pixel(10.49), 10);
}

TEST(BlurRule, AClickWithin300MillisecondsOfAFocusLossIsIgnored) {
    using namespace std::chrono_literals;
    const auto t = std::chrono::steady_clock::now();
    EXPECT_FALSE(popover::click_follows_blur(std::nullopt, t));
    EXPECT_TRUE(popover::click_follows_blur(t, t + 299ms));
    EXPECT_FALSE(popover::click_follows_blur(t, t + 300ms));
    EXPECT_TRUE(popover::click_follows_blur(t, t - 1ms));
}

}  // namespace
