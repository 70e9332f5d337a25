/*
 * Supports a self-test run that is switched on from the environment. A report arrives as JSON, is
 * checked by report_from_json, and leaves through print_report as one line of JSON on standard
 * output together with an exit code. The watchdog functions supply the time limit and the message
 * for a run that gives no report in time.
 */
#include "services/selftest.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "services/run_env.hpp"

namespace selftest {

bool requested() { return run_env::env_switch("VLMX_SELFTEST"); }

// The variable can only shorten the limit: a whole number from 1 to kWatchdog is used, and
// anything else gives kWatchdog. "10s" is refused for its trailing letter and an empty text for
// having no digits. A number too large for long comes back as the largest long and fails the range
// test.
std::chrono::seconds watchdog_limit() {
    const char* text = run_env::value("VLMX_SELFTEST_WATCHDOG_SECS");
    if (!text) return kWatchdog;
    char* end = nullptr;
    const long seconds = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || seconds < 1 || seconds > kWatchdog.count()) return kWatchdog;
    return std::chrono::seconds(seconds);
}

std::expected<Report, std::string> report_from_json(const nlohmann::json& value) {
    if (!value.is_object()) return std::unexpected(std::string("the report must be an object"));
    Report report;
    const auto ok = value.find("ok");
    if (ok == value.end() || !ok->is_boolean()) {
        return std::unexpected(std::string("the report needs \"ok\" as true or false"));
    }
    report.ok = ok->get<bool>();
    const auto steps = value.find("steps");
    if (steps == value.end() || !steps->is_array()) {
        return std::unexpected(std::string("the report needs \"steps\" as a list of texts"));
    }
    for (const auto& step : *steps) {
        if (!step.is_string()) return std::unexpected(std::string("every step of the report must be a text"));
        report.steps.push_back(step.get<std::string>());
    }
    // A missing "error" and a null one mean the same, so report.error stays empty for both.
    if (const auto error = value.find("error"); error != value.end() && !error->is_null()) {
        if (!error->is_string())
            return std::unexpected(std::string("the report's \"error\" must be a text or null"));
        report.error = error->get<std::string>();
    }
    return report;
}

std::string fallback_line(std::string_view reason) {
    // The reason is escaped (and bad UTF-8 replaced), so the line stays valid
    // JSON whatever the serialiser said.
    const nlohmann::json error = "could not serialise the report: " + std::string(reason);
    return "{\"ok\":false,\"steps\":[],\"error\":" +
           error.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}";
}

std::string report_line(const Report& report) {
    try {
        nlohmann::ordered_json line;
        line["ok"] = report.ok;
        line["steps"] = report.steps;
        line["error"] =
            report.error ? nlohmann::ordered_json(*report.error) : nlohmann::ordered_json(nullptr);
        return line.dump();
    } catch (const nlohmann::json::exception& error) {
        // dump throws when a text is not valid UTF-8; the fallback still gives the reader one line
        // of JSON, with ok set to false.
        return fallback_line(error.what());
    }
}

int print_report(const Report& report) {
    // The newline is joined on before the write, so the line goes out in one call. The stream lock
    // keeps other threads' output from landing inside it, and the flush gets it out even if the
    // process ends abruptly afterwards.
    const std::string line = report_line(report) + "\n";
    flockfile(stdout);
    (void)std::fwrite(line.data(), 1, line.size(), stdout);
    (void)std::fflush(stdout);
    funlockfile(stdout);
    return report.ok ? 0 : 1;
}

std::string watchdog_line(std::chrono::seconds limit) {
    return fmt::format("self-test watchdog: no report within {} s (blank page or blocked IPC?)",
                       limit.count());
}

}  // namespace selftest
