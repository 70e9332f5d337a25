#include "vlmx/text.hpp"

#include <gtest/gtest.h>

struct QuoteCase {
    const char* text;
    const char* want;
};
class Quoted : public testing::TestWithParam<QuoteCase> {};
TEST_P(Quoted, EscapesQuotesBackslashesAndControls) {
    EXPECT_EQ(vlmx::quoted(GetParam().text), GetParam().want);
}
INSTANTIATE_TEST_SUITE_P(Texts, Quoted,
                         testing::Values(QuoteCase{"USB Mic", "\"USB Mic\""},
                                         QuoteCase{"say \"hi\"", "\"say \\\"hi\\\"\""},
                                         QuoteCase{"a\\b", "\"a\\\\b\""},
                                         QuoteCase{"line\nnext\t\x01", "\"line\\nnext\\t\\u0001\""},
                                         QuoteCase{"Mikrofon ü", "\"Mikrofon ü\""}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(ToLower, FoldsBeyondAscii) {
    EXPECT_EQ(vlmx::to_lower("MacBook Pro Microphone"), "macbook pro microphone");
    EXPECT_EQ(vlmx::to_lower("ÉCOUTEURS ΣΟΦΙΑ İ"), "écouteurs σοφια i̇");
}

TEST(Shortest, WritesTheShortestRoundTripText) {
    EXPECT_EQ(vlmx::shortest(0.1f), "0.1");
    EXPECT_EQ(vlmx::shortest(-24.0f), "-24");
    EXPECT_EQ(vlmx::shortest(1e-7f), "1e-07");
}
