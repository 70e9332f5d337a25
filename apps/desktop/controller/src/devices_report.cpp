/*
 * Converts device lists and listing results to compact JSON and reads them back. Writing builds
 * ordered objects, so keys come out in the order they are set. Reading runs from the strict parser
 * through the report wrapper and its two lists down to single devices, and a bad value in a field
 * it reads rejects the whole report. A search from the end of a longer output picks out the last
 * line that reads as a report.
 */
#include "controller/devices_report.hpp"

#include <nlohmann/json.hpp>

#include <limits>
#include <set>
#include <vector>

#include "vlmx/text.hpp"

namespace devices {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

ordered_json device_json(const DeviceInfo& device) {
    ordered_json row = ordered_json::object();
    row["id"] = device.id;
    row["name"] = device.name;
    row["isDefault"] = device.is_default;
    // An absent rate or channel count is written as null, which read_format_number takes back as
    // absent.
    row["sampleRate"] = device.sample_rate ? ordered_json(*device.sample_rate) : ordered_json(nullptr);
    row["channels"] = device.channels ? ordered_json(*device.channels) : ordered_json(nullptr);
    return row;
}

ordered_json lists_json(const Devices& devices) {
    ordered_json inputs = ordered_json::array();
    for (const DeviceInfo& d : devices.inputs) inputs.push_back(device_json(d));
    ordered_json outputs = ordered_json::array();
    for (const DeviceInfo& d : devices.outputs) outputs.push_back(device_json(d));
    ordered_json lists = ordered_json::object();
    lists["inputs"] = std::move(inputs);
    lists["outputs"] = std::move(outputs);
    return lists;
}

std::string dump(const ordered_json& value) {
    // Indent -1 keeps the text on one line, which last_report relies on because it reads line by
    // line. The replace handler puts U+FFFD for invalid UTF-8 in a device name, where the default
    // would throw.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Parses JSON text, refusing any object that names a key twice (the parser
// itself would keep the last value silently).
std::optional<json> parse_strict(std::string_view text) {
    // One key set for each object still open, so equal keys in sibling or nested objects are no
    // repeat: two rows may both have "id", while {"id":1,"id":2} is refused.
    std::vector<std::set<std::string>> open_objects;
    bool repeated = false;
    json parsed = json::parse(
        text.begin(), text.end(),
        [&](int, json::parse_event_t event, json& value) {
            switch (event) {
                case json::parse_event_t::object_start:
                    open_objects.emplace_back();
                    break;
                case json::parse_event_t::object_end:
                    if (!open_objects.empty()) open_objects.pop_back();
                    break;
                case json::parse_event_t::key:
                    if (!open_objects.empty() &&
                        !open_objects.back().insert(value.get<std::string>()).second) {
                        repeated = true;
                    }
                    break;
                default:
                    break;
            }
            // Returning true keeps the value just parsed. A repeat is only flagged here, and the
            // whole result is refused after the parse.
            return true;
        },
        /*allow_exceptions=*/false);
    if (parsed.is_discarded() || repeated) return std::nullopt;
    return parsed;
}

// A missing or null key succeeds and leaves `out` as it was. False means a value is there but
// cannot be held: with a 16-bit T, 65535 is stored and 65536 fails.
template <typename T>
bool read_format_number(const json& row, const char* key, std::optional<T>& out) {
    const auto it = row.find(key);
    if (it == row.end() || it->is_null()) return true;
    // The parser stores integers without a minus sign as unsigned, so 48000 passes, while -1 and
    // 48000.0 do not.
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        if (value > std::numeric_limits<T>::max()) return false;
        out = static_cast<T>(value);
        return true;
    }
    // A negative integer, a fraction or another type.
    return false;
}

std::optional<DeviceInfo> read_device(const json& row) {
    if (!row.is_object()) return std::nullopt;
    const auto id = row.find("id");
    const auto name = row.find("name");
    const auto is_default = row.find("isDefault");
    if (id == row.end() || !id->is_string()) return std::nullopt;
    if (name == row.end() || !name->is_string()) return std::nullopt;
    if (is_default == row.end() || !is_default->is_boolean()) return std::nullopt;
    DeviceInfo device{.id = id->get<std::string>(),
                      .name = name->get<std::string>(),
                      .is_default = is_default->get<bool>()};
    if (!read_format_number(row, "sampleRate", device.sample_rate)) return std::nullopt;
    if (!read_format_number(row, "channels", device.channels)) return std::nullopt;
    return device;
}

std::optional<std::vector<DeviceInfo>> read_rows(const json& lists, const char* key) {
    const auto it = lists.find(key);
    if (it == lists.end() || !it->is_array()) return std::nullopt;
    std::vector<DeviceInfo> rows;
    rows.reserve(it->size());
    for (const json& row : *it) {
        auto device = read_device(row);
        // One unreadable row fails the whole list, so a caller never gets a list that is silently
        // short.
        if (!device) return std::nullopt;
        rows.push_back(std::move(*device));
    }
    return rows;
}

}  // namespace

std::string devices_json(const Devices& devices) { return dump(lists_json(devices)); }

std::string write_report(const DevicesResult& result) {
    ordered_json report = ordered_json::object();
    if (result) {
        report["Ok"] = lists_json(*result);
    } else {
        report["Err"] = result.error();
    }
    return dump(report);
}

std::optional<DevicesResult> read_report(std::string_view text) {
    const auto parsed = parse_strict(text);
    // The report must hold exactly one key, so an object with both "Ok" and "Err" is refused.
    if (!parsed || !parsed->is_object() || parsed->size() != 1) return std::nullopt;
    if (const auto err = parsed->find("Err"); err != parsed->end()) {
        if (!err->is_string()) return std::nullopt;
        // A listing that failed is still a readable report: the outer optional is set and the
        // inner result carries the error. An empty optional means the text was no report.
        return DevicesResult(std::unexpected(err->get<std::string>()));
    }
    const auto ok = parsed->find("Ok");
    if (ok == parsed->end() || !ok->is_object()) return std::nullopt;
    auto inputs = read_rows(*ok, "inputs");
    auto outputs = read_rows(*ok, "outputs");
    if (!inputs || !outputs) return std::nullopt;
    return DevicesResult(Devices{.inputs = std::move(*inputs), .outputs = std::move(*outputs)});
}

std::optional<DevicesResult> last_report(std::string_view output) {
    std::size_t end = output.size();
    while (true) {
        // `end` is one past the current line. At 0, `end - 1` would wrap round and rfind would
        // search the whole output again, without ever finishing.
        const std::size_t start = end == 0 ? std::string_view::npos : output.rfind('\n', end - 1);
        const std::size_t from = start == std::string_view::npos ? 0 : start + 1;
        // For "log\nR\n", the first pass sees the empty piece after the last newline, the second
        // sees "R", and "log" is reached only if "R" is no report.
        const std::string_view line = vlmx::trim_white_space(output.substr(from, end - from));
        if (!line.empty()) {
            if (auto report = read_report(line)) return report;
        }
        if (start == std::string_view::npos) return std::nullopt;
        end = start;
    }
}

}  // namespace devices
