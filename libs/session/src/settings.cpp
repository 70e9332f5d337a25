/*
 * Holds the rules of the main settings record: the words for its enumerations, the repairs made by
 * clamp() and the checks made by validate(). Both take their number limits from ranged_fields, one
 * table of pointers into the record, so a range changed there applies to repairing and reporting
 * alike. clamp() corrects silently, while validate() returns the first fault it meets. A wrong
 * version or a blank file path is a fault for validate() only; clamp() leaves both as they are.
 */
#include "session/settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "vlmx/text.hpp"
#include "words.hpp"

namespace session::settings {
namespace {

using detail::parse_word;

// The index is the enumeration's value, and the JSON readers build their word lists from these
// through to_text, so reordering or renaming changes which JSON is accepted and what it means.
constexpr std::array<std::string_view, 6> kModeTexts{"original",         "cleanVoice",  "noiseAddition",
                                                     "noiseReplacement", "voiceStudio", "custom"};
constexpr std::array<std::string_view, 2> kModelTexts{"standard", "lowLatency"};
constexpr std::array<std::string_view, 3> kColorTexts{"white", "pink", "brown"};

// One numeric field with its inclusive range and the value a NaN becomes.
struct RangedField {
    // The name used in messages, in JSON spelling, with the layer index where there is one.
    std::string path;
    // Points into the record handed to ranged_fields, so the list must not outlive that record,
    // nor a change in its number of layers.
    float* value;
    float low;
    float high;
    float nan_default;
};

// Every ranged number of the record, in the order validation reports them.
// Works on a non-const record; validate() passes a copy it never changes.
std::vector<RangedField> ranged_fields(Settings& s) {
    std::vector<RangedField> fields;
    // Only a capacity hint, enough for the 22 fixed fields and one per layer.
    fields.reserve(24 + s.layers.size());
    fields.push_back({"attenuationDb", &s.attenuation_db, 0.0f, 100.0f, 100.0f});
    for (std::size_t i = 0; i < s.layers.size(); ++i) {
        fields.push_back(
            {fmt::format("layers[{}].volumeDb", i), &s.layers[i].volume_db, -60.0f, 0.0f, -20.0f});
    }
    auto& d = s.ducking;
    fields.push_back({"ducking.thresholdDb", &d.threshold_db, -60.0f, -10.0f, -45.0f});
    fields.push_back({"ducking.depthDb", &d.depth_db, 0.0f, 40.0f, 12.0f});
    fields.push_back({"ducking.attackMs", &d.attack_ms, 1.0f, 200.0f, 40.0f});
    fields.push_back({"ducking.releaseMs", &d.release_ms, 20.0f, 2000.0f, 600.0f});
    fields.push_back({"ducking.holdMs", &d.hold_ms, 0.0f, 1000.0f, 300.0f});
    fields.push_back({"echoCancellation.strength", &s.echo_cancellation.strength, 0.0f, 1.0f, 0.5f});
    auto& v = s.voice;
    fields.push_back(
        {"voice.outputGainDb", &v.output_gain_db, -18.0f, 18.0f, settings::kVoice.output_gain_db});
    fields.push_back({"voice.highPass.frequencyHz", &v.high_pass.frequency_hz, 20.0f, 400.0f,
                      settings::kVoice.high_pass_hz});
    fields.push_back({"voice.eq.lowFreqHz", &v.eq.low_freq_hz, 40.0f, 400.0f, settings::kVoice.low_freq_hz});
    fields.push_back({"voice.eq.lowGainDb", &v.eq.low_gain_db, -12.0f, 12.0f, settings::kVoice.low_gain_db});
    fields.push_back(
        {"voice.eq.midFreqHz", &v.eq.mid_freq_hz, 200.0f, 6000.0f, settings::kVoice.mid_freq_hz});
    fields.push_back({"voice.eq.midQ", &v.eq.mid_q, 0.3f, 4.0f, settings::kVoice.mid_q});
    fields.push_back({"voice.eq.midGainDb", &v.eq.mid_gain_db, -12.0f, 12.0f, settings::kVoice.mid_gain_db});
    fields.push_back(
        {"voice.eq.highFreqHz", &v.eq.high_freq_hz, 2000.0f, 16000.0f, settings::kVoice.high_freq_hz});
    fields.push_back(
        {"voice.eq.highGainDb", &v.eq.high_gain_db, -12.0f, 12.0f, settings::kVoice.high_gain_db});
    auto& c = v.compressor;
    fields.push_back(
        {"voice.compressor.thresholdDb", &c.threshold_db, -60.0f, 0.0f, settings::kVoice.comp_threshold_db});
    fields.push_back({"voice.compressor.ratio", &c.ratio, 1.0f, 20.0f, settings::kVoice.comp_ratio});
    fields.push_back(
        {"voice.compressor.attackMs", &c.attack_ms, 1.0f, 100.0f, settings::kVoice.comp_attack_ms});
    fields.push_back(
        {"voice.compressor.releaseMs", &c.release_ms, 10.0f, 1000.0f, settings::kVoice.comp_release_ms});
    fields.push_back({"voice.compressor.kneeDb", &c.knee_db, 0.0f, 24.0f, settings::kVoice.comp_knee_db});
    fields.push_back(
        {"voice.compressor.makeupDb", &c.makeup_db, 0.0f, 18.0f, settings::kVoice.comp_makeup_db});
    return fields;
}

// A blank name becomes an empty optional, so a name of spaces and no name compare equal after
// clamping.
void trim_device_name(std::optional<std::string>& name) {
    if (!name) return;
    const auto trimmed = vlmx::trim_white_space(*name);
    if (trimmed.empty()) {
        name.reset();
    } else {
        name = std::string(trimmed);
    }
}

}  // namespace

std::string_view to_text(ModeSetting mode) { return kModeTexts.at(static_cast<std::size_t>(mode)); }
std::string_view to_text(Model model) { return kModelTexts.at(static_cast<std::size_t>(model)); }
std::string_view to_text(NoiseColorSetting color) { return kColorTexts.at(static_cast<std::size_t>(color)); }
std::optional<ModeSetting> parse_mode(std::string_view text) {
    return parse_word<ModeSetting>(kModeTexts, text);
}
std::optional<Model> parse_model(std::string_view text) { return parse_word<Model>(kModelTexts, text); }
std::optional<NoiseColorSetting> parse_noise_color(std::string_view text) {
    return parse_word<NoiseColorSetting>(kColorTexts, text);
}

std::string number_text(float value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // Shortest round-trip digits first, then written out without an exponent
    // (fixed notation alone would print every binary digit of large values).
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));
    std::string out;
    // The sign is written at once so that only digits are collected below: -18 is -1.8e+01 and
    // leaves "18" with point 2.
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    const auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c != '.') digits.push_back(c);
    }
    int exponent = 0;
    // from_chars takes a minus but not a plus, so a plus is stepped over; for "2e+03" reading
    // starts at "03".
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
    // The value is 0.d1d2d3... x 10^(exponent + 1).
    const int point = exponent + 1;
    // Three cases, by where the point falls among the digits. 0.05 is 5e-02, point -1, giving
    // "0.", one zero and "5". 2000 is 2e+03, point 4, so three zeros are appended. 12.5 is
    // 1.25e+01, point 2, which splits "125" after two digits.
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        out += digits;
        out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

void Settings::clamp() {
    trim_device_name(input_device);
    trim_device_name(output_device);
    // Has to come before the number fields are collected, because their pointers could otherwise
    // refer to layers that are then removed.
    if (layers.size() > kMaxLayers) layers.resize(kMaxLayers);
    room.clamp();
    for (auto& field : ranged_fields(*this)) {
        float& v = *field.value;
        // NaN has to be tested by itself: it compares false with both limits and would pass
        // through unchanged.
        if (std::isnan(v)) {
            v = field.nan_default;
        } else if (v < field.low) {
            v = field.low;
        } else if (v > field.high) {
            v = field.high;
        }
    }
    // An unset value stays unset; only a number is pulled into range.
    if (buffer_frames) buffer_frames = std::clamp(*buffer_frames, kMinBufferFrames, kMaxBufferFrames);
}

// Tests run in a fixed order, version first and number ranges last, and only the first failure is
// reported. input_device and output_device are not checked.
std::expected<void, std::string> Settings::validate() const {
    if (version != kSettingsVersion) {
        return std::unexpected(fmt::format("version must be {} (got {})", kSettingsVersion, version));
    }
    if (layers.size() > kMaxLayers) {
        return std::unexpected(
            fmt::format("layers: at most {} layers are allowed (got {})", kMaxLayers, layers.size()));
    }
    for (std::size_t i = 0; i < layers.size(); ++i) {
        const auto* file = std::get_if<FileSource>(&layers[i].source);
        // For a noise layer get_if gives null and the path test is skipped. Only blankness is
        // tested, not whether the file exists.
        if (file && vlmx::trim_white_space(file->path).empty()) {
            return std::unexpected(fmt::format("layers[{}].source.path must not be empty", i));
        }
    }
    if (buffer_frames && (*buffer_frames < kMinBufferFrames || *buffer_frames > kMaxBufferFrames)) {
        return std::unexpected(fmt::format("bufferFrames must be null or between {} and {} (got {})",
                                           kMinBufferFrames, kMaxBufferFrames, *buffer_frames));
    }
    if (auto room_check = room.validate(); !room_check) return room_check;
    Settings copy = *this;
    for (const auto& field : ranged_fields(copy)) {
        const float v = *field.value;
        // Written as a negated in-range test so that NaN fails it; testing v < low or v > high
        // would let NaN through.
        if (!(field.low <= v && v <= field.high)) {
            return std::unexpected(fmt::format("{} must be between {} and {} (got {})", field.path,
                                               number_text(field.low), number_text(field.high),
                                               number_text(v)));
        }
    }
    return {};
}

}  // namespace session::settings
