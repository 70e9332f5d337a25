// The preferences store and the governor spell the processing mode and the
// quality with enumerations of their own, value for value the same.
#pragma once
#include "controller/status/processing_state.hpp"
#include "services/prefs.hpp"

namespace commands::modes {

inline processing::ProcessingMode from_prefs(prefs::ProcessingMode mode) {
    switch (mode) {
        case prefs::ProcessingMode::AlwaysOn:
            return processing::ProcessingMode::AlwaysOn;
        case prefs::ProcessingMode::Off:
            return processing::ProcessingMode::Off;
        case prefs::ProcessingMode::Automatic:
            break;
    }
    return processing::ProcessingMode::Automatic;
}

inline processing::Quality from_prefs(prefs::Quality quality) {
    return quality == prefs::Quality::Max ? processing::Quality::Max : processing::Quality::Eco;
}

inline prefs::Quality to_prefs(processing::Quality quality) {
    return quality == processing::Quality::Max ? prefs::Quality::Max : prefs::Quality::Eco;
}

// The mode to return to when processing is switched on.
inline processing::ProcessingMode switch_on_mode(const prefs::AppPrefsStore& store) {
    const auto last = from_prefs(store.last_on_mode());
    return last == processing::ProcessingMode::Off ? processing::ProcessingMode::Automatic : last;
}

}  // namespace commands::modes
