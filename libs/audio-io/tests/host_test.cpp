// Host parsing, VLMX_AUDIO_HOST and the choice of host on Linux, where
// PipeWire and PulseAudio are offered.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <vlmx/log.hpp>

#include "audio_io/host.hpp"

namespace {

using audio_io::host::AudioHost;
using audio_io::host::open_host;
using audio_io::host::parse;

struct ParseCase {
    const char* text;
    // nullopt means an unknown word, which is not the same as Auto, the result for blank text.
    std::optional<AudioHost> want;
};
class HostParse : public testing::TestWithParam<ParseCase> {};

TEST_P(HostParse, MatchesTheWholeTrimmedWord) { EXPECT_EQ(parse(GetParam().text), GetParam().want); }

// Case is ignored, and the trimming covers Unicode blanks such as U+00A0 and U+3000. "Pulse" is
// accepted as a short form, yet "pulseaudi" is not, so a mere prefix is not enough, and a blank
// inside the word is refused too.
INSTANTIATE_TEST_SUITE_P(
    Texts, HostParse,
    testing::Values(ParseCase{"", AudioHost::Auto}, ParseCase{"  ", AudioHost::Auto},
                    ParseCase{"Default", AudioHost::Auto}, ParseCase{"AUTO", AudioHost::Auto},
                    ParseCase{"alsa", AudioHost::Alsa}, ParseCase{" Pulse\n", AudioHost::PulseAudio},
                    ParseCase{"\u00a0PulseAudio\u3000", AudioHost::PulseAudio},
                    ParseCase{"pipewire", AudioHost::PipeWire}, ParseCase{"Jack", AudioHost::Jack},
                    ParseCase{"  CoreAudio ", AudioHost::CoreAudio}, ParseCase{"WASAPI", AudioHost::Wasapi},
                    ParseCase{"asio", AudioHost::Asio}, ParseCase{"foo", std::nullopt},
                    ParseCase{"pulse audio", std::nullopt}, ParseCase{"pulseaudi", std::nullopt}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// The log sink is a plain function and cannot carry the fixture, so it finds the current test's
// lines through this pointer, which is null outside a HostEnv test.
std::vector<std::string>* g_lines = nullptr;
void capture_line(vlmx::log::Level, std::string_view source, std::string_view message) {
    if (g_lines) g_lines->push_back(fmt::format("{}: {}", source, message));
}

class HostEnv : public testing::Test {
protected:
    // The pointer is set before the sink is installed, and TearDown goes the other way round, so
    // the sink has a list to write to for as long as it is installed.
    void SetUp() override {
        g_lines = &lines;
        previous = vlmx::log::set_sink(capture_line);
    }
    void TearDown() override {
        vlmx::log::set_sink(previous);
        g_lines = nullptr;
        // The environment belongs to the whole process; a value left behind would reach the tests
        // that follow.
        unsetenv("VLMX_AUDIO_HOST");
    }
    std::vector<std::string> lines;
    vlmx::log::Sink previous = nullptr;
};

TEST_F(HostEnv, ReadsTheVariableAndWarnsOnlyAboutUnknownValues) {
    struct Case {
        const char* value;  // nullptr: unset
        std::optional<AudioHost> want;
        bool warns;
    };
    // "Default" gives nullopt here although parse() turns it into Auto: in the variable it counts
    // as no choice at all, like an unset or empty one, and raises no warning.
    const Case cases[] = {
        {nullptr, std::nullopt, false},    {" PulseAudio ", AudioHost::PulseAudio, false},
        {"alsa", AudioHost::Alsa, false},  {"Default", std::nullopt, false},
        {"", std::nullopt, false},         {"foo", std::nullopt, true},
        {"\xff\xfe", std::nullopt, false},  // not UTF-8: silently ignored
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        lines.clear();
        if (c.value) {
            setenv("VLMX_AUDIO_HOST", c.value, 1);
        } else {
            unsetenv("VLMX_AUDIO_HOST");
        }
        EXPECT_EQ(audio_io::host::audio_host_from_env(), c.want);
        EXPECT_EQ(lines.size(), c.warns ? 1u : 0u);
    }
    // A quote inside the value must appear escaped in the message, so that the end of the value
    // stays clear.
    setenv("VLMX_AUDIO_HOST", "fo\"o", 1);
    lines.clear();
    audio_io::host::audio_host_from_env();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "audio_io::host: VLMX_AUDIO_HOST=\"fo\\\"o\" is not a known audio host; ignoring it");
}

TEST_F(HostEnv, OpensTheHostAskedForUnlessItIsAbsent) {
    // These three run while the variable is unset; from the first setenv on, Auto follows the
    // variable.
    EXPECT_TRUE(open_host(AudioHost::Auto).has_value());
    EXPECT_EQ(open_host(AudioHost::PulseAudio)->name(), "PulseAudio");
    EXPECT_EQ(open_host(AudioHost::PipeWire)->name(), "PipeWire");
    setenv("VLMX_AUDIO_HOST", "pulse", 1);
    EXPECT_EQ(open_host(AudioHost::Auto)->kind(), AudioHost::PulseAudio);
    setenv("VLMX_AUDIO_HOST", "pipewire", 1);
    EXPECT_EQ(open_host(AudioHost::Auto)->kind(), AudioHost::PipeWire);
    EXPECT_EQ(open_host(AudioHost::PipeWire)->id_text(), "pulseaudio");  // ids alike under both hosts

    // ALSA is a word that parse() knows but not a host on offer here, so the request fails with an
    // error that lists the available ones.
    const auto alsa = open_host(AudioHost::Alsa);
    ASSERT_FALSE(alsa.has_value());
    EXPECT_EQ(alsa.error().message(),
              "invalid configuration: audio host ALSA is not available (available: PipeWire, PulseAudio)");
    EXPECT_EQ(
        open_host(AudioHost::CoreAudio).error().message(),
        "invalid configuration: audio host CoreAudio is not available (available: PipeWire, PulseAudio)");

    // Named by the environment, an absent host falls back to the default silently.
    setenv("VLMX_AUDIO_HOST", "jack", 1);
    EXPECT_TRUE(open_host(AudioHost::Auto).has_value());
    // "jack" is a known word and therefore gives no warning. The list has not been cleared in this
    // test, so this also shows that the calls before it logged nothing.
    EXPECT_TRUE(lines.empty());
    // An unknown value warns at every call and falls back too.
    setenv("VLMX_AUDIO_HOST", "foo", 1);
    EXPECT_TRUE(open_host(AudioHost::Auto).has_value());
    EXPECT_TRUE(open_host(AudioHost::Auto).has_value());
    // Two calls, two lines: the warning is not limited to the first time.
    EXPECT_EQ(lines.size(), 2u);
    // An explicit request ignores the variable.
    EXPECT_FALSE(open_host(AudioHost::Wasapi).has_value());
}

}  // namespace
