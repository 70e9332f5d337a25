#include "checks.hpp"

#include <sys/stat.h>

#include <fstream>
#include <iostream>

#include <nlohmann/json.hpp>

#include "records/prefs_json.hpp"
#include "session/settings_json.hpp"
#include "session/store.hpp"
#include "vlmx/file_input.hpp"
#include "vlmx/json_input.hpp"
#include "vlmx/text.hpp"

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
    // The reader of outside JSON refuses with a position, never too deep;
    // what it gives reads as a value without a crash or a position.
    const auto parsed = vlmx::parse_json(text);
    if (!parsed) {
        if (parsed.error().find(" at line ") == std::string::npos)
            return fail("an outside JSON fault without a position", text);
    } else {
        ++tally.value_path;
        const auto from_value = session::settings::settings_from_value(*parsed);
        if (!from_value && from_value.error().position) return fail("a value fault with a position", text);
    }
    // The preferences' strict reader: a refusal says where, and what it
    // takes writes and reads back the same.
    const auto prefs_read = prefs::from_file_text(text);
    if (!prefs_read) {
        if (prefs_read.error().find(" at line ") == std::string::npos)
            return fail("a preferences fault without a position: " + prefs_read.error(), text);
    } else {
        ++tally.prefs_read;
        // A shortcut that is not UTF-8 cannot be written as JSON.
        if (const auto written = prefs::to_file_text(*prefs_read)) {
            const auto again = prefs::from_file_text(*written);
            if (!again || !(*again == *prefs_read)) return fail("preferences read back different", text);
        }
    }
    return true;
}

bool check_file_places(std::string_view text, bool accepted, const std::filesystem::path& folder,
                       Tally& tally) {
    namespace fs = std::filesystem;
    ++tally.file_rounds;
    const session::store::PresetStore presets(folder / "presets");
    const fs::path places[] = {folder / "settings.json",
                               presets.folder() / session::store::file_name("Fuzz")};
    fs::create_directories(presets.folder());
    const auto read = [&](const fs::path& place) {
        return place == places[0] ? session::store::load_settings(place) : presets.load("Fuzz");
    };
    for (const auto& place : places) {
        fs::remove(place);
        std::ofstream(place, std::ios::binary) << text;
        const auto loaded = read(place);
        // Versions above the current one and invalid UTF-8 are refused by
        // the file reader only.
        if (loaded && !accepted) return fail("a file read that the text reader refused", text);
        if (!loaded && accepted && loaded.error().get<session::error::SessionError::Io>() &&
            vlmx::is_valid_utf8(text) && text.size() <= vlmx::kMaxSmallFileBytes)
            return fail("a readable file refused: " + loaded.error().message(), text);

        fs::remove(place);
        if (::mkfifo(place.c_str(), 0600) != 0) return fail("could not make a FIFO", text);
        if (read(place)) return fail("a FIFO read as settings", text);

        fs::remove(place);
        std::ofstream(place, std::ios::binary) << std::string(vlmx::kMaxSmallFileBytes + 1, ' ') << text;
        if (read(place)) return fail("a file over the size bound read as settings", text);
        fs::remove(place);
    }
    return true;
}

}  // namespace settings_fuzz
