/*
 * Checks the self-test's report in both directions: written as one line of JSON with an exit
 * status, and read back from JSON with its types verified. It also covers the line used when a
 * report cannot be written, and the watchdog's message.
 */
#include "services/selftest.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

TEST(SelfTestReport, IsOneCompactLineInKeyOrder) {
    const selftest::Report report{.ok = true, .steps = {"boot", "start"}, .error = std::nullopt};
    EXPECT_EQ(selftest::report_line(report), R"({"ok":true,"steps":["boot","start"],"error":null})");
    testing::internal::CaptureStdout();
    EXPECT_EQ(selftest::print_report(report), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), R"({"ok":true,"steps":["boot","start"],"error":null})"
                                                      "\n");
}

// An error text beside ok does not make the run fail, and a missing one does not make it pass.
TEST(SelfTestReport, OnlyOkDecidesTheStatus) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(selftest::print_report({.ok = true, .steps = {}, .error = "noted"}), 0);
    EXPECT_EQ(selftest::print_report({.ok = false, .steps = {}, .error = std::nullopt}), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "{\"ok\":true,\"steps\":[],\"error\":\"noted\"}\n{\"ok\":false,\"steps\":[],\"error\":null}\n");
}

TEST(SelfTestReport, AReportThatCannotBeWrittenGivesAValidFallbackLine) {
    // Bad UTF-8 cannot be written as JSON text.
    const selftest::Report report{.ok = true, .steps = {"caf\xC3"}, .error = std::nullopt};
    const std::string line = selftest::report_line(report);
    const auto parsed = nlohmann::json::parse(line);
    // The report said true, but the fallback line says false and drops the steps, so a report that
    // was lost does not read as a success.
    EXPECT_EQ(parsed["ok"], false);
    EXPECT_EQ(parsed["steps"], nlohmann::json::array());
    EXPECT_TRUE(parsed["error"].get<std::string>().starts_with("could not serialise the report: "));
    // A reason with quotes and backslashes stays one JSON text.
    const auto fallback = nlohmann::json::parse(selftest::fallback_line("bad \"quote\" \\ here"));
    EXPECT_EQ(fallback["error"], "could not serialise the report: bad \"quote\" \\ here");
}

TEST(SelfTestReport, ArgumentNeedsOkAndSteps) {
    using nlohmann::json;
    EXPECT_TRUE(selftest::report_from_json(json{{"ok", false}, {"steps", json::array({"a"})}}));
    // A null error means the same as leaving the key out, as in the case above.
    EXPECT_EQ(selftest::report_from_json(json{{"ok", true}, {"steps", {"a"}}, {"error", nullptr}})->error,
              std::nullopt);
    // In turn: not an object, no ok, a number for ok, no steps, a step that is not a text, and an
    // error that is neither text nor null. Nothing is converted; 1 is not taken for true.
    for (const json& bad :
         {json("text"), json{{"steps", json::array()}}, json{{"ok", 1}, {"steps", json::array()}},
          json{{"ok", true}}, json{{"ok", true}, {"steps", {1}}},
          json{{"ok", true}, {"steps", json::array()}, {"error", 3}}}) {
        EXPECT_FALSE(selftest::report_from_json(bad)) << bad.dump();
    }
}

TEST(SelfTestWatchdog, LineNamesTheLimit) {
    EXPECT_EQ(selftest::watchdog_line(std::chrono::seconds(45)),
              "self-test watchdog: no report within 45 s (blank page or blocked IPC?)");
}

}  // namespace
