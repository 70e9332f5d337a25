/*
 * Classifies audio devices by matching keywords in their names, to tell whether a microphone may
 * pick up the loudspeaker and whether an input is one of the product's own. Names that match
 * nothing count as neither built-in, virtual nor loudspeaker, so an unknown device raises no
 * feedback risk.
 */
#include "audio_core/device_names.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "vlmx/text.hpp"

namespace audio_core::device_names {
namespace {

// Entries in the keyword tables must be lower case, because they are compared with lowered names.
constexpr std::array<std::string_view, 8> kBuiltin = {
    "macbook",          "built-in",           "internal",  "integrated",
    "microphone array", "digital microphone", "hda intel", "hd audio controller"};
constexpr std::array<std::string_view, 11> kVirtual = {
    "blackhole", "vb-audio", "vb-cable",   "cable input", "cable output", "vellumix",
    "virtual",   "loopback", "monitor of", "soundflower", "voicemeeter"};
constexpr std::array<std::string_view, 5> kHeadWorn = {"headphone", "headset", "earphone", "earbud",
                                                       "airpods"};
constexpr std::array<std::string_view, 3> kNamedLoudspeaker = {"speaker", "hdmi", "displayport"};

// The product's capture devices by their server names (the part of an id
// after the host prefix), its sinks whose monitors are its own, and the
// descriptions the set-up script gives the sources.
constexpr std::array<std::string_view, 3> kOwnSources = {"vellumix_mic", "com.vellumix.mic",
                                                         "com.vellumix.spkret"};
constexpr std::array<std::string_view, 3> kOwnSinks = {"vellumix", "com.vellumix.out", "com.vellumix.spk"};
constexpr std::array<std::string_view, 2> kOwnSourceNames = {"vellumix microphone",
                                                             "vellumix speaker return"};
constexpr std::string_view kMonitorSuffix = ".monitor";

// Matches anywhere in the name, so "headphone" also finds "headphones"; is_one_of() below needs
// the whole text to be equal.
template <std::size_t N>
bool contains_any(std::string_view name, const std::array<std::string_view, N>& keywords) {
    return std::any_of(keywords.begin(), keywords.end(),
                       [&](std::string_view k) { return name.find(k) != std::string_view::npos; });
}

template <std::size_t N>
bool is_one_of(std::string_view text, const std::array<std::string_view, N>& names) {
    return std::find(names.begin(), names.end(), text) != names.end();
}

// "pulseaudio:vellumix_mic" -> "vellumix_mic"; an id without a prefix as it is.
std::string_view server_name(std::string_view id) {
    // Searching from the end drops several prefixes at once: "a:b:c" gives "c".
    const auto colon = id.rfind(':');
    return colon == std::string_view::npos ? id : id.substr(colon + 1);
}

}  // namespace

// Does not lower the name itself; the caller must pass lower case, as the functions below do.
bool looks_builtin(std::string_view name) { return contains_any(name, kBuiltin); }

bool looks_virtual(std::string_view name) { return contains_any(name, kVirtual); }

bool is_loudspeaker_output(std::string_view output_name) {
    const std::string n = vlmx::to_lower(output_name);
    // This exclusion must come before the built-in test: "Built-in Headphones" matches both lists
    // and must not count as a loudspeaker.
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
    // The virtual test wins, so "Monitor of Built-in Audio" is not taken for a real microphone.
    if (looks_virtual(i) || !looks_builtin(i)) {
        return false;
    }
    return is_loudspeaker_output(output_name);
}

bool is_own_input(std::string_view id, std::string_view name) {
    const std::string_view source = server_name(id);
    // Ids are compared with their case as given; only the descriptive name is lowered.
    if (is_one_of(source, kOwnSources)) return true;
    // For "pulseaudio:vellumix.monitor" the server name is "vellumix.monitor"; without the suffix
    // it is "vellumix", a listed sink.
    if (source.ends_with(kMonitorSuffix) &&
        is_one_of(source.substr(0, source.size() - kMonitorSuffix.size()), kOwnSinks))
        return true;
    const std::string lowered = vlmx::to_lower(name);
    return is_one_of(std::string_view(lowered), kOwnSourceNames) ||
           (lowered.starts_with("monitor of vellumix"));
}

}  // namespace audio_core::device_names
