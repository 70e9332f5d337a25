/*
 * Reads the page's self-test report from JSON and prints it as one line of JSON. The window
 * command selftest_report uses both halves: report_from_json as its argument reader, then
 * print_report, whose result becomes the exit status of the program.
 */
#include "commands/selftest.hpp"

#include <fmt/format.h>

namespace selftest {

std::expected<Report, std::string> report_from_json(const nlohmann::json& value) {
    if (!value.is_object())
        return std::unexpected(fmt::format("invalid type: {}, expected a report", value.type_name()));
    Report report;
    const auto ok = value.find("ok");
    if (ok == value.end()) return std::unexpected("missing field `ok`");
    if (!ok->is_boolean())
        return std::unexpected(fmt::format("invalid type: {}, expected a boolean", ok->type_name()));
    report.ok = ok->get<bool>();
    const auto steps = value.find("steps");
    if (steps == value.end()) return std::unexpected("missing field `steps`");
    if (!steps->is_array())
        return std::unexpected(fmt::format("invalid type: {}, expected a sequence", steps->type_name()));
    // Only the array itself is checked. Its items are kept as they came.
    report.steps = *steps;
    const auto error = value.find("error");
    // A missing "error" and an explicit null mean the same: no error was reported.
    if (error != value.end() && !error->is_null()) {
        if (!error->is_string())
            return std::unexpected(fmt::format("invalid type: {}, expected a string", error->type_name()));
        report.error = error->get<std::string>();
    }
    return report;
}

int print_report(const Report& report, std::FILE* out) {
    nlohmann::ordered_json line;
    line["ok"] = report.ok;
    line["steps"] = report.steps;
    line["error"] = report.error ? nlohmann::ordered_json(*report.error) : nlohmann::ordered_json();
    // With the replace handler, invalid UTF-8 in a step or error is substituted. The default
    // handler would throw and the report would be lost.
    const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::fwrite(text.data(), 1, text.size(), out);
    // Flushed here because the caller goes on to end the process.
    std::fflush(out);
    return report.ok ? 0 : 1;
}

}  // namespace selftest
