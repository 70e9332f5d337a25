// A command as the page or a command line sends it: what is read, and what is
// refused with its reason before anything deep or huge is built.
#include "commands/command_text.hpp"

#include <gtest/gtest.h>

namespace {

// Appends piece by piece without recursion, so a depth of 70,000 costs just a long string. The
// outer command object is a level of its own: nested_args(125) holds 126 objects inside one
// another.
std::string nested_args(std::size_t depth) {
    std::string text = R"({"cmd":"update_settings","args":)";
    for (std::size_t i = 0; i < depth; ++i) text += R"({"a":)";
    text += "0";
    for (std::size_t i = 0; i < depth; ++i) text += "}";
    return text + "}";
}

TEST(CommandText, ReadsTheNameArgumentsAndId) {
    const auto read = commands::read_command_text(R"({"cmd":"save_preset","args":{"name":"Calls"},"id":7})");
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->name, "save_preset");
    EXPECT_EQ(read->args, (nlohmann::json{{"name", "Calls"}}));
    EXPECT_EQ(read->id, 7);
    // Absent `args` reads as an empty object and absent `id` as null, so keys can be looked up
    // without first testing whether `args` was sent.
    const auto bare = commands::read_command_text(R"({"cmd":"get_app_state"})");
    ASSERT_TRUE(bare.has_value());
    EXPECT_EQ(bare->args, nlohmann::json::object());
    EXPECT_TRUE(bare->id.is_null());
    EXPECT_TRUE(commands::read_command_text(nested_args(125)).has_value());
}

// `name` ends up in the test's name, where GoogleTest takes letters, digits and underscores, so no
// spaces or dashes.
struct RefusedCase {
    const char* name;
    std::string text;
    std::string reason;
};
class CommandTextRefused : public testing::TestWithParam<RefusedCase> {};
TEST_P(CommandTextRefused, SaysWhatWasWrong) {
    const auto read = commands::read_command_text(GetParam().text);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), GetParam().reason);
}
// The text before the first nested object has 32 characters and a level adds 5, so column 663 = 32
// + 126 * 5 + 1 is the opening brace of the 127th nested object, the 128th level with the outer
// one. The spaces are one byte over 2 * 1024 * 1024 and get the length reason instead of a syntax
// error, so size is judged before parsing.
INSTANTIATE_TEST_SUITE_P(
    Texts, CommandTextRefused,
    testing::Values(RefusedCase{"deep_args", nested_args(70'000),
                                "recursion limit exceeded at line 1 column 663"},
                    RefusedCase{"too_long", std::string(commands::kMaxCommandBytes + 1, ' '),
                                "longer than 2097152 bytes"},
                    RefusedCase{"not_json", "{cmd}",
                                "syntax error while parsing object key - invalid literal; last read: '{c'; "
                                "expected string literal at line 1 column 2"},
                    RefusedCase{"not_an_object", "[]", "not a JSON object"},
                    RefusedCase{"no_cmd", R"({"args":{}})", "`cmd` is missing"},
                    RefusedCase{"cmd_not_text", R"({"cmd":1})", "`cmd` is not a string"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
