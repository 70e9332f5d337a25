// The self-test mode: the page runs its checks against simulated devices and
// sends one report; the process prints it as one JSON line on standard
// output and ends with 0 (ok) or 1; a watchdog ends it with 2 when no report
// comes in time.
#pragma once
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace selftest {

inline constexpr std::string_view kNotEnabled = "The self-test is not enabled.";
inline constexpr std::chrono::seconds kWatchdog{45};

struct Report {
    bool ok = false;
    std::vector<std::string> steps;
    std::optional<std::string> error;
};

// VLMX_SELFTEST is exactly "1".
bool requested();

// The watchdog's limit: 45 s, or VLMX_SELFTEST_WATCHDOG_SECS (a whole number
// of seconds from 1 to 45) so that tests need not wait that long.
std::chrono::seconds watchdog_limit();

// The `report` argument; the error says what is missing or of the wrong type.
std::expected<Report, std::string> report_from_json(const nlohmann::json& value);

// {"ok":…,"steps":[…],"error":…} compact, keys in that order, error null when
// absent; when writing fails, the fallback line with the reason escaped.
// No line feed.
std::string report_line(const Report& report);

// The fallback line for a report that could not be written.
std::string fallback_line(std::string_view reason);

// Writes the line and a line feed to standard output under its lock, flushes
// (errors ignored) and answers the exit status: 0 when ok, else 1.
int print_report(const Report& report);

// "self-test watchdog: no report within {} s (blank page or blocked IPC?)".
std::string watchdog_line(std::chrono::seconds limit);

}  // namespace selftest
