/*
 * Converts the processing mode and quality preferences to and from their stored words. Parsing is
 * exact and case-sensitive, and an unknown word gives nullopt so that the caller decides how to
 * report it.
 */
#include "records/prefs.hpp"

namespace prefs {

std::string_view mode_text(ProcessingMode mode) {
    switch (mode) {
        case ProcessingMode::Automatic:
            return "automatic";
        case ProcessingMode::AlwaysOn:
            return "alwaysOn";
        case ProcessingMode::Off:
            return "off";
    }
    return "automatic";
}

std::optional<ProcessingMode> mode_from_text(std::string_view text) {
    // Matching against mode_text means each word is spelled once; a new mode must join this list
    // to be readable.
    for (auto mode : {ProcessingMode::Automatic, ProcessingMode::AlwaysOn, ProcessingMode::Off}) {
        if (text == mode_text(mode)) return mode;
    }
    return std::nullopt;
}

// Anything but Max is written as "eco".
std::string_view quality_text(Quality quality) { return quality == Quality::Max ? "max" : "eco"; }

std::optional<Quality> quality_from_text(std::string_view text) {
    if (text == "eco") return Quality::Eco;
    if (text == "max") return Quality::Max;
    return std::nullopt;
}

}  // namespace prefs
