// The JSON forms of the preferences: the file's text, the windows' view and
// the patch they send.
#pragma once
#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "records/prefs.hpp"

namespace prefs {

// The file's text: the nine keys in record order, two-space indentation,
// no trailing newline.
std::expected<std::string, std::string> to_file_text(const AppPrefs& record);

// Reads the file's text with the load rules: unknown keys skipped, missing
// keys defaulted, a file without "setupCompleted" counts as completed, a
// "lastOnMode" of off becomes automatic, a blank shortcut the default. The
// error is the reader's message with its line and column.
std::expected<AppPrefs, std::string> from_file_text(std::string_view text);

// {"openAtLogin", "openAtLoginSupported", "autoStartEngine", "startHidden",
//  "setupCompleted", "note"} in that order.
nlohmann::ordered_json to_json(const AppPrefsState& state);

// A patch from an argument text (a key given twice is refused) or from an
// argument already parsed. Null and absent keys are no change; other keys are
// ignored; any other value is refused.
std::expected<PrefsPatch, std::string> patch_from_text(std::string_view text);
std::expected<PrefsPatch, std::string> patch_from_json(const nlohmann::json& value);

}  // namespace prefs
