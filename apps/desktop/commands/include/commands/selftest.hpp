// The page's self-test report: decoded from the `report` argument and printed
// as one JSON line on standard output for the test harness that started us.
#pragma once
#include <cstdio>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace selftest {

struct Report {
    bool ok = false;
    nlohmann::json steps = nlohmann::json::array();
    std::optional<std::string> error;
};

// An object with `ok` (boolean), `steps` (array) and `error` (text or null).
std::expected<Report, std::string> report_from_json(const nlohmann::json& value);

// Writes {"ok":…,"steps":…,"error":…} and a newline, flushes; 0 when ok, else 1.
int print_report(const Report& report, std::FILE* out = stdout);

}  // namespace selftest
