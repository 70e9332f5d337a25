/*
 * Pins down how data stored under the product's former name is carried over to the present one.
 * Tables of cases give single texts to remap_text and folder paths to legacy_config_dir, both of
 * which answer nullopt when there is nothing to carry over. One JSON document then goes through
 * remap_json, which changes nested texts in place and returns a count.
 */
#include <gtest/gtest.h>

#include "services/migrate.hpp"

struct RemapCase {
    const char* name;
    const char* text;
    std::optional<std::string> want;
};

class RemapText : public testing::TestWithParam<RemapCase> {};

TEST_P(RemapText, RewritesTheFormerIdentifierAndLeadingName) {
    EXPECT_EQ(migrate::remap_text(GetParam().text), GetParam().want);
}

// The identifier is replaced at each place it occurs, but only together with its trailing dot. The
// name is replaced only at the start of the text, whatever its case, and only when no letter or
// digit follows: a hyphen or a no-break space ends it, while an s, a 2 or an é makes it another
// word.
INSTANTIATE_TEST_SUITE_P(
    Texts, RemapText,
    testing::Values(RemapCase{"DeviceId", "pulseaudio:dev.local.loomtone.mic", "pulseaudio:com.vellumix.mic"},
                    RemapCase{"TwoIds", "dev.local.loomtone.a+dev.local.loomtone.b",
                              "com.vellumix.a+com.vellumix.b"},
                    RemapCase{"IdWithoutDot", "dev.local.loomtone", std::nullopt},
                    RemapCase{"LeadingName", "Loomtone Microphone", "Vellumix Microphone"},
                    RemapCase{"OtherCase", "LOOMTONE microphone", "Vellumix microphone"},
                    RemapCase{"WholeText", "loomtone", "Vellumix"},
                    RemapCase{"NameThenPunctuation", "Loomtone-Out", "Vellumix-Out"},
                    RemapCase{"NameRunsOn", "Loomtones", std::nullopt},
                    RemapCase{"NameThenDigit", "Loomtone2", std::nullopt},
                    RemapCase{"NameThenNonAsciiLetter", "Loomtoneé", std::nullopt},
                    RemapCase{"NameThenNonAsciiSpace", "Loomtone\u00a0Mic", "Vellumix\u00a0Mic"},
                    RemapCase{"NameLater", "My Loomtone Mic", std::nullopt},
                    RemapCase{"IdThenName", "dev.local.loomtone.Loomtone", "com.vellumix.Loomtone"},
                    RemapCase{"Nothing", "Built-in Microphone", std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(RemapJson, RewritesEveryTextButNoKeyAndCountsEachTextOnce) {
    auto value = nlohmann::json::parse(R"({
        "dev.local.loomtone.key": "dev.local.loomtone.x dev.local.loomtone.y",
        "devices": ["Loomtone Output", 3, null, true, {"inner": "loomtone"}],
        "plain": "Speakers"
    })");
    // Counts changed texts, not replacements: the first value holds two identifiers but adds one,
    // and the array's first entry and the inner object add one each.
    EXPECT_EQ(migrate::remap_json(value), 3u);
    EXPECT_EQ(value["dev.local.loomtone.key"], "com.vellumix.x com.vellumix.y");
    EXPECT_EQ(value["devices"][0], "Vellumix Output");
    EXPECT_EQ(value["devices"][4]["inner"], "Vellumix");
    EXPECT_EQ(value["plain"], "Speakers");
}

struct FolderCase {
    const char* name;
    const char* config;
    std::optional<std::filesystem::path> want;
};

class LegacyFolder : public testing::TestWithParam<FolderCase> {};

TEST_P(LegacyFolder, IsTheSiblingNamedForTheFormerProduct) {
    EXPECT_EQ(migrate::legacy_config_dir(GetParam().config), GetParam().want);
}

// The last path component is swapped, and a trailing slash does not count as an empty one. There
// is no answer when no real name stands there to swap, or when the swap would give back the same
// folder.
INSTANTIATE_TEST_SUITE_P(
    Paths, LegacyFolder,
    testing::Values(FolderCase{"Usual", "/home/ada/.config/Vellumix", "/home/ada/.config/dev.local.loomtone"},
                    FolderCase{"TrailingSlash", "/home/ada/.config/Vellumix/",
                               "/home/ada/.config/dev.local.loomtone"},
                    FolderCase{"Relative", "Vellumix", "dev.local.loomtone"},
                    FolderCase{"ItselfTheFormerFolder", "/home/ada/.config/dev.local.loomtone", std::nullopt},
                    FolderCase{"Root", "/", std::nullopt}, FolderCase{"Dot", ".", std::nullopt},
                    FolderCase{"DotDot", "/home/..", std::nullopt}),
    [](const auto& info) { return info.param.name; });
