/*
 * Checks the text helpers on input where bytes, characters and letter case do not match one to
 * one: quoting, case mapping, number formatting, trimming and UTF-8 conversion.
 */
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

TEST(ToUpper, MayGrowTheText) {
    EXPECT_EQ(vlmx::to_upper("m"), "M");
    EXPECT_EQ(vlmx::to_upper("ß"), "SS");
    EXPECT_EQ(vlmx::to_upper("é"), "É");
}

TEST(Shortest, WritesTheShortestRoundTripText) {
    EXPECT_EQ(vlmx::shortest(0.1f), "0.1");
    EXPECT_EQ(vlmx::shortest(-24.0f), "-24");
    EXPECT_EQ(vlmx::shortest(1e-7f), "1e-07");
    // Double precision keeps the digits a float would drop.
    EXPECT_EQ(vlmx::shortest(0.1), "0.1");
    // Widening 0.1f gives a double that is not the one nearest 0.1, so 17 digits are needed to
    // read it back exactly.
    EXPECT_EQ(vlmx::shortest(static_cast<double>(0.1f)), "0.10000000149011612");
    EXPECT_EQ(vlmx::shortest(-1e300), "-1e+300");
}

TEST(UnicodeText, TrimsWhiteSpaceAndCountsScalars) {
    // The ideographic space and the line separator are trimmed at the ends, but the no-break space
    // inside the name stays.
    EXPECT_EQ(vlmx::trim_white_space("\u3000 \tname\u00A0x \u2028"), "name\u00A0x");
    EXPECT_EQ(vlmx::trim_white_space("   "), "");
    EXPECT_EQ(vlmx::trim_white_space_end("  a  "), "  a");
    // Three scalars in 1 + 2 + 4 = 7 bytes.
    EXPECT_EQ(vlmx::scalar_count("a\u00e9\U0001F600"), 3u);
    EXPECT_EQ(vlmx::scalar_prefix("\u00e9t\u00e9", 2), "\u00e9t");
    // The invalid byte becomes the replacement character instead of failing the call.
    EXPECT_EQ(vlmx::decode_utf8("a\xff"), std::u32string(U"a\uFFFD"));
    EXPECT_EQ(vlmx::encode_utf8(U"\u00e9a"), "\u00e9a");
}
