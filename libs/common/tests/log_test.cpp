/*
 * Checks which levels reach a log sink and how the default sink formats a line. The first test
 * swaps in a sink that collects lines; the second needs the default one in place.
 */
#include "vlmx/log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// At namespace scope because the sink is a plain function with no state of its own.
std::vector<std::string> g_lines;

void capture(vlmx::log::Level level, std::string_view source, std::string_view message) {
    g_lines.push_back(fmt::format("[{}] {}: {}", vlmx::log::level_text(level), source, message));
}

TEST(Log, PrintsOnlyWarningsAndErrors) {
    g_lines.clear();
    auto previous = vlmx::log::set_sink(&capture);
    vlmx::log::error("engine", "could not start: {}", 5);
    vlmx::log::warn("audio_io", "{}={} is not a known audio host; ignoring it", "VLMX_AUDIO_HOST", "x");
    vlmx::log::info("audio_io", "opened input {}", "mic");
    vlmx::log::debug("audio_io", "hop {}", 1);
    // Restored before the check, so that later tests log through the earlier sink again.
    vlmx::log::set_sink(previous);
    EXPECT_EQ(g_lines, (std::vector<std::string>{
                           "[ERROR] engine: could not start: 5",
                           "[WARN] audio_io: VLMX_AUDIO_HOST=x is not a known audio host; ignoring it"}));
}

TEST(Log, DefaultSinkWritesOneLineToStandardError) {
    testing::internal::CaptureStderr();
    vlmx::log::warn("src", "a {} b", 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[WARN] src: a 1 b\n");
}

}  // namespace
