/*
 * Gives each refusal reason its enumerator's spelling, and "unknown" for a value outside the enum.
 */
#include "audio_mixer/layer.hpp"

namespace audio_mixer {

std::string_view to_string(PutError e) {
    switch (e) {
        case PutError::SlotOutOfRange:
            return "SlotOutOfRange";
        case PutError::RetireQueueFull:
            return "RetireQueueFull";
    }
    return "unknown";
}

}  // namespace audio_mixer
