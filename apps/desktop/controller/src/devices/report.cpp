/*
 * Carries the result of a device lookup as JSON text: an object with one key, Ok with the devices
 * or Err with the error text. write_report makes it, read_report accepts nothing but that shape,
 * and last_report finds the last valid one among other lines of output.
 */
#include "controller/devices/report.hpp"

#include "records/json_writer.hpp"
#include "vlmx/text.hpp"

namespace devices {

std::string write_report(const DevicesResult& result) {
    api::JsonWriter w;
    w.begin_object();
    if (result) {
        w.key("Ok");
        result->write(w);
    } else {
        w.key("Err").string(result.error());
    }
    w.end_object();
    return w.take();
}

// The outer optional says whether the text is a report at all. A well-formed Err is a report too
// and comes back as the unexpected value inside.
std::optional<DevicesResult> read_report(std::string_view text) {
    const auto parsed = api::parse_json_strict(text);
    if (!parsed || !parsed->is_object() || parsed->size() != 1) return std::nullopt;
    if (const auto err = parsed->find("Err"); err != parsed->end()) {
        if (!err->is_string()) return std::nullopt;
        return DevicesResult(std::unexpected(err->get<std::string>()));
    }
    const auto ok = parsed->find("Ok");
    if (ok == parsed->end()) return std::nullopt;
    auto devices = api::devices_from_json(*ok);
    if (!devices) return std::nullopt;
    return DevicesResult(std::move(*devices));
}

std::optional<DevicesResult> last_report(std::string_view output) {
    std::size_t end = output.size();
    while (true) {
        // Lines are taken from the end. For "x", newline, "y", newline, the first pass sees the
        // empty text after the last newline and the second sees "y". At end 0 there is no search,
        // as end - 1 would wrap and find the last newline again.
        const std::size_t start = end == 0 ? std::string_view::npos : output.rfind('\n', end - 1);
        const std::size_t from = start == std::string_view::npos ? 0 : start + 1;
        const std::string_view line = vlmx::trim_white_space(output.substr(from, end - from));
        if (!line.empty()) {
            if (auto report = read_report(line)) return report;
        }
        if (start == std::string_view::npos) return std::nullopt;
        end = start;
    }
}

}  // namespace devices
