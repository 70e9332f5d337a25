// The settings record's JSON text: the reader of the settings file and of
// the preset files (with line and column in its error texts), the reader of
// the settings object that the web page sends (already parsed, no
// positions), and the compact form sent back to the page. The pretty file
// form is Settings::to_json. Pure functions; any thread.
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "session/error.hpp"
#include "session/settings.hpp"
#include "vlmx/json_input.hpp"

namespace session::settings {

// Reads one settings record from UTF-8 JSON text. Missing keys take their
// defaults and unknown keys are skipped; the record is neither clamped nor
// validated. The error's text ends with " at line L column C".
std::expected<Settings, error::JsonError> settings_from_text(std::string_view text);

// Reads a settings record from a parsed JSON value, members taken in
// ascending byte order of their keys; the error carries no position.
std::expected<Settings, error::JsonError> settings_from_value(const nlohmann::json& value);

// The record as compact JSON (no white space between tokens): the same keys,
// order and value forms as the file text.
std::string to_compact_json(const Settings& settings);

// Reading nests at most this many arrays and objects (the document is the
// first); skipped values of unknown keys are not counted.
inline constexpr std::size_t kMaxJsonDepth = vlmx::kMaxJsonDepth;

}  // namespace session::settings
