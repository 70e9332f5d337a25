/*
 * Writes audio device lists as JSON and reads them back with strict checks. Text enters through
 * parse_devices, which has parse_json_strict build a JSON value, then devices_from_json walk the
 * two lists and device_info_from_json check each row. Failures travel up as error strings in
 * std::expected, and the first one ends the reading, so a caller gets either complete lists or a
 * message.
 */
#include "records/devices.hpp"

#include <limits>
#include <set>

#include <fmt/format.h>

#include "vlmx/json_input.hpp"

namespace api {

void DeviceInfo::write(JsonWriter& w) const {
    w.begin_object();
    w.key("id").string(id);
    w.key("name").string(name);
    w.key("isDefault").boolean(is_default);
    // Null marks a rate that is not known, which keeps it apart from a real number;
    // device_info_from_json reads null and a missing key alike.
    w.key("sampleRate");
    if (sample_rate) {
        w.integer(*sample_rate);
    } else {
        w.null();
    }
    w.key("channels");
    if (channels) {
        w.integer(*channels);
    } else {
        w.null();
    }
    w.end_object();
}

void Devices::write(JsonWriter& w) const {
    w.begin_object();
    w.key("inputs").begin_array();
    for (const auto& device : inputs) device.write(w);
    w.end_array();
    w.key("outputs").begin_array();
    for (const auto& device : outputs) device.write(w);
    w.end_array();
    w.end_object();
}

std::string Devices::to_json() const {
    JsonWriter w;
    write(w);
    return w.take();
}

// Parses JSON but refuses a key repeated within one object, which the library alone would accept
// by keeping a single value. The callback only records the first repeat and lets parsing run on,
// so a syntax error later in the text is reported in preference to the duplicate.
std::expected<nlohmann::json, std::string> parse_json_strict(std::string_view text) {
    // One set of seen keys per open object; arrays push nothing.
    std::vector<std::set<std::string>> open;
    std::optional<std::string> duplicate;
    auto check = [&](int /*depth*/, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        if (event == E::object_start) {
            open.emplace_back();
        } else if (event == E::object_end) {
            // Dropping the finished object's set makes the parent's keys current again, so
            // {"a":{"a":1}} passes while {"a":1,"a":2} is refused.
            if (!open.empty()) open.pop_back();
        } else if (event == E::key && !open.empty()) {
            auto key = parsed.get<std::string>();
            if (!open.back().insert(key).second && !duplicate) duplicate = std::move(key);
        }
        // Returning false would make the parser discard the value.
        return true;
    };
    // Depth is checked before parsing, so text nested beyond the limit never reaches the parser.
    if (const auto at = vlmx::too_deep_at(text))
        return std::unexpected(vlmx::located("recursion limit exceeded", vlmx::position_at(text, *at + 1)));
    try {
        auto value = nlohmann::json::parse(text.begin(), text.end(), check);
        if (duplicate) return std::unexpected(fmt::format("duplicate field `{}`", *duplicate));
        return value;
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

namespace {

// The two layers of the result differ: an error means a bad value, while success with an empty
// optional means the key is absent or null.
template <typename T>
std::expected<std::optional<T>, std::string> optional_unsigned(const nlohmann::json& object,
                                                               const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::optional<T>{};
    // The parser stores a plain 5 as unsigned, but a value built in code from an int is signed,
    // hence the second test. Both -1 and 5.0 are refused, the latter because it is a
    // floating-point value.
    if (!it->is_number_unsigned() && !(it->is_number_integer() && it->template get<std::int64_t>() >= 0)) {
        return std::unexpected(fmt::format("`{}` must be a non-negative integer", key));
    }
    const auto value = it->template get<std::uint64_t>();
    // Compared at 64 bits before narrowing, since the cast would wrap: for a 16-bit field 65535
    // passes, while 65536 would otherwise become 0.
    if (value > std::numeric_limits<T>::max())
        return std::unexpected(fmt::format("`{}` is out of range", key));
    return std::optional<T>{static_cast<T>(value)};
}

}  // namespace

// Checks the fields in a fixed order and reports the first that fails. Unknown keys are ignored,
// and empty text is accepted for the id and name.
std::expected<DeviceInfo, std::string> device_info_from_json(const nlohmann::json& value) {
    if (!value.is_object()) return std::unexpected(std::string("a device must be an object"));
    const auto id = value.find("id");
    const auto name = value.find("name");
    const auto is_default = value.find("isDefault");
    if (id == value.end() || !id->is_string()) return std::unexpected(std::string("missing text field `id`"));
    if (name == value.end() || !name->is_string()) {
        return std::unexpected(std::string("missing text field `name`"));
    }
    if (is_default == value.end() || !is_default->is_boolean()) {
        return std::unexpected(std::string("missing boolean field `isDefault`"));
    }
    auto rate = optional_unsigned<std::uint32_t>(value, "sampleRate");
    if (!rate) return std::unexpected(rate.error());
    auto channels = optional_unsigned<std::uint16_t>(value, "channels");
    if (!channels) return std::unexpected(channels.error());
    return DeviceInfo{id->get<std::string>(), name->get<std::string>(), is_default->get<bool>(), *rate,
                      *channels};
}

std::expected<Devices, std::string> devices_from_json(const nlohmann::json& value) {
    if (!value.is_object()) return std::unexpected(std::string("the device lists must be an object"));
    Devices devices;
    // Each key is paired with a pointer to the vector it fills, so both lists go through the same
    // checks. Both arrays are required, though either may be empty.
    for (const auto& [key, list] :
         {std::pair{"inputs", &devices.inputs}, std::pair{"outputs", &devices.outputs}}) {
        const auto it = value.find(key);
        if (it == value.end() || !it->is_array()) {
            return std::unexpected(fmt::format("missing array field `{}`", key));
        }
        for (const auto& row : *it) {
            auto device = device_info_from_json(row);
            if (!device) return std::unexpected(device.error());
            list->push_back(std::move(*device));
        }
    }
    return devices;
}

std::expected<Devices, std::string> parse_devices(std::string_view text) {
    auto value = parse_json_strict(text);
    if (!value) return std::unexpected(value.error());
    return devices_from_json(*value);
}

}  // namespace api
