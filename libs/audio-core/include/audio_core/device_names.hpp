// Judges audio devices by their names alone: the computer's built-in
// microphone, virtual (loopback) devices, and loudspeakers the microphone can
// hear. Together they answer whether an input/output pair risks acoustic
// feedback, and which inputs are the product's own. Any thread may call these.
#pragma once
#include <string_view>

namespace audio_core::device_names {

// `name` already lower-case.
bool looks_builtin(std::string_view name);
bool looks_virtual(std::string_view name);

// Whether the output plays into the room: a built-in speaker, a named
// speaker or a display's audio; never a head-worn or virtual device.
bool is_loudspeaker_output(std::string_view output_name);

// A built-in, non-virtual microphone paired with a loudspeaker output.
bool feedback_risk(std::string_view input_name, std::string_view output_name);

// Whether an input is one of the product's own devices: the virtual
// microphone, the speaker return, or the monitor of one of its sinks.
// Capturing one plays the product's own output back into itself, so no
// host and no fallback opens one unless feedback is allowed. `id` is a
// listed device id ("pulseaudio:vellumix_mic", "com.vellumix.spkret");
// `name` its description.
bool is_own_input(std::string_view id, std::string_view name);

}  // namespace audio_core::device_names
