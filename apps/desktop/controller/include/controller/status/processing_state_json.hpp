// The JSON forms of the processing state: the "processing-state" payload, and
// the mode and quality texts the commands take.
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "controller/status/processing_state.hpp"
#include "records/json_writer.hpp"

namespace processing {

// "automatic", "alwaysOn", "off" / "eco", "max" / the phase texts.
std::string_view mode_text(ProcessingMode mode);
std::string_view quality_text(Quality quality);
std::string_view phase_text(ProcessingPhase phase);

// One object: mode, lastOnMode, quality, readerActive (null when unknown),
// ending, detection ("unavailable", else "coreAudio": the page reads these
// two texts), shortcut, shortcutError, problem, phase, statusLine, on.
void write_json(api::JsonWriter& out, const ProcessingState& state);
std::string to_json(const ProcessingState& state);

// Exactly "automatic", "alwaysOn" or "off"; anything else fails with the
// reader's message ("unknown variant `{}`, expected one of ...").
std::expected<ProcessingMode, std::string> mode_from_json(const nlohmann::json& value);
// "eco" or "max", also as an object whose one key is one of them with a null
// value.
std::expected<Quality, std::string> quality_from_json(const nlohmann::json& value);

}  // namespace processing
