#include "audio_core/device_names.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "vlmx/text.hpp"

namespace audio_core::device_names {
namespace {

constexpr std::array<std::string_view, 8> kBuiltin = {
    "macbook",          "built-in",           "internal",  "integrated",
    "microphone array", "digital microphone", "hda intel", "hd audio controller"};
constexpr std::array<std::string_view, 11> kVirtual = {
    "blackhole", "vb-audio", "vb-cable",   "cable input", "cable output", "vellumix",
    "virtual",   "loopback", "monitor of", "soundflower", "voicemeeter"};
constexpr std::array<std::string_view, 5> kHeadWorn = {"headphone", "headset", "earphone", "earbud",
                                                       "airpods"};
constexpr std::array<std::string_view, 3> kNamedLoudspeaker = {"speaker", "hdmi", "displayport"};

template <std::size_t N>
bool contains_any(std::string_view name, const std::array<std::string_view, N>& keywords) {
    return std::any_of(keywords.begin(), keywords.end(),
                       [&](std::string_view k) { return name.find(k) != std::string_view::npos; });
}

}  // namespace

bool looks_builtin(std::string_view name) { return contains_any(name, kBuiltin); }

bool looks_virtual(std::string_view name) { return contains_any(name, kVirtual); }

bool is_loudspeaker_output(std::string_view output_name) {
    const std::string n = vlmx::to_lower(output_name);
    if (looks_virtual(n) || contains_any(n, kHeadWorn)) {
        return false;
    }
    if (looks_builtin(n) || contains_any(n, kNamedLoudspeaker)) {
        return true;
    }
    return n.find("display audio") != std::string::npos;
}

bool feedback_risk(std::string_view input_name, std::string_view output_name) {
    const std::string i = vlmx::to_lower(input_name);
    if (looks_virtual(i) || !looks_builtin(i)) {
        return false;
    }
    return is_loudspeaker_output(output_name);
}

}  // namespace audio_core::device_names
