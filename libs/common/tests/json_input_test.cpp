/*
 * Checks which texts the JSON parser refuses and the exact wording and position it reports. One
 * parameterised suite covers nesting depth, the other syntax and number errors, and a last test
 * bounds the length of a message that quotes huge input.
 */
#include "vlmx/json_input.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

// nested(2) gives "[[]]". With an opener that ends in a key, the innermost key has no value, so
// such text suits only cases refused for their depth first.
std::string nested(std::size_t depth, std::string_view open = "[", std::string_view close = "]") {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
}

struct DeepCase {
    std::string text;
    std::string want;  // empty: read
};
class DeepJson : public testing::TestWithParam<DeepCase> {};
TEST_P(DeepJson, IsRefusedBeforeAnythingIsBuilt) {
    const auto parsed = vlmx::parse_json(GetParam().text);
    if (GetParam().want.empty()) {
        EXPECT_TRUE(parsed.has_value()) << parsed.error();
    } else {
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error(), GetParam().want);
    }
}
INSTANTIATE_TEST_SUITE_P(
    Texts, DeepJson,
    testing::Values(DeepCase{nested(vlmx::kMaxJsonDepth), ""},
                    DeepCase{nested(vlmx::kMaxJsonDepth + 1),
                             "recursion limit exceeded at line 1 column 128"},
                    // The crash as it was found: a command whose args nest 70 000 objects.
                    DeepCase{R"({"cmd":"update_settings","args":)" + nested(70'000, R"({"a":)", "}") + "}",
                             "recursion limit exceeded at line 1 column 663"},
                    DeepCase{nested(1'000'000), "recursion limit exceeded at line 1 column 128"},
                    // Brackets inside strings, escaped quotes included, are text.
                    DeepCase{"[\"" + std::string(500, '[') + "\\\"" + std::string(500, '{') + "\"]", ""},
                    DeepCase{"\n\n  " + nested(200), "recursion limit exceeded at line 3 column 130"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

struct SyntaxCase {
    const char* text;
    const char* want;
};
class JsonSyntax : public testing::TestWithParam<SyntaxCase> {};
TEST_P(JsonSyntax, NamesTheReasonAndWhere) {
    EXPECT_EQ(vlmx::parse_json(GetParam().text).error(), GetParam().want);
}
// The column is where reading stopped, counted from 1 within its line: "x" ends at column 10, the
// brace that breaks "tru" is at 13, and 1e400 ends at 6. Empty input gives column 0.
INSTANTIATE_TEST_SUITE_P(
    Texts, JsonSyntax,
    testing::Values(
        SyntaxCase{
            R"({"cmd" "x"})",
            "syntax error while parsing object separator - unexpected string literal; expected ':' at line 1 "
            "column 10"},
        SyntaxCase{"{\n  \"cmd\": tru}",
                   "syntax error while parsing value - invalid literal; last read: '\"cmd\": tru}' at line 2 "
                   "column 13"},
        SyntaxCase{"[1,\n 1e400]", "number overflow parsing '1e400' at line 2 column 6"},
        SyntaxCase{"",
                   "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
                   "literal at line 1 column 0"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// The bracket, the quote and 100,000 letters come before the control character, which puts it at
// column 100003. The quoted input has to be shortened, but the position must survive at the end.
TEST(JsonSyntax, KeepsTheReasonShortWhateverWasRead) {
    const auto parsed = vlmx::parse_json("[\"" + std::string(100'000, 'r') + "\x01\"]");
    ASSERT_FALSE(parsed.has_value());
    EXPECT_LT(parsed.error().size(), 250u);
    EXPECT_TRUE(parsed.error().ends_with("… at line 1 column 100003")) << parsed.error();
}

}  // namespace
