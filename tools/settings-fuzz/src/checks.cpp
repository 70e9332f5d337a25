#include "checks.hpp"

#include <iostream>

#include <nlohmann/json.hpp>

#include "session/settings_json.hpp"

namespace settings_fuzz {
namespace {

using session::settings::Settings;

bool fail(std::string_view why, std::string_view text) {
    std::cerr
        << "settings-fuzz: " << why << "\ninput (" << text.size() << " bytes):\n"
        << nlohmann::json(std::string(text)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace)
        << "\n";
    return false;
}

}  // namespace

bool check(std::string_view text, Tally& tally, bool& accepted) {
    ++tally.inputs;
    const auto read = session::settings::settings_from_text(text);
    accepted = read.has_value();
    if (!read) {
        ++tally.refused;
        if (!read.error().position) return fail("a text fault without a position", text);
        if (read.error().message.empty()) return fail("an empty fault text", text);
    } else {
        ++tally.accepted;
        // What was read writes and reads back the same (when every number
        // is finite: the writer turns the others into null).
        const std::string written = *read->to_json();
        const auto again = session::settings::settings_from_text(written);
        if (again) {
            if (!(*again == *read)) return fail("the written text reads back different", text);
            if (*again->to_json() != written) return fail("writing is not stable", text);
        } else if (written.find("null") == std::string::npos ||
                   again.error().message.find("null") == std::string::npos) {
            return fail("the written text does not read back: " + again.error().text(), text);
        }
        const auto compact = nlohmann::json::parse(session::settings::to_compact_json(*read), nullptr, false);
        if (compact.is_discarded()) return fail("the compact text is not JSON", text);
    }
    // The parsed-value path never crashes and gives no positions.
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_discarded()) {
        ++tally.value_path;
        const auto from_value = session::settings::settings_from_value(parsed);
        if (!from_value && from_value.error().position) return fail("a value fault with a position", text);
    }
    return true;
}

}  // namespace settings_fuzz
