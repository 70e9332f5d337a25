// The user's processing settings: devices, mode, background layers, ducking,
// voice shaping, echo canceller, buffer request, automatic mic level and the
// room. One plain value type, copied whole wherever a private version is needed.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "session/error.hpp"
#include "session/room_settings.hpp"
#include "voice_enhancement/settings.hpp"

namespace session::settings {

enum class ModeSetting : std::uint8_t {
    Original = 0,
    CleanVoice = 1,
    NoiseAddition = 2,
    NoiseReplacement = 3,
    VoiceStudio = 4,
    Custom = 5,
};
enum class Model : std::uint8_t { Standard = 0, LowLatency = 1 };
// The member's number is the colour code the noise generator takes.
enum class NoiseColorSetting : std::uint8_t { White = 0, Pink = 1, Brown = 2 };

// JSON spellings, exactly as stored (case matters).
std::string_view to_text(ModeSetting mode);
std::string_view to_text(Model model);
std::string_view to_text(NoiseColorSetting color);
std::optional<ModeSetting> parse_mode(std::string_view text);
std::optional<Model> parse_model(std::string_view text);
std::optional<NoiseColorSetting> parse_noise_color(std::string_view text);

struct CustomStages {
    bool noise_suppression = true;
    bool voice_enhancement = false;
    bool background = false;
    friend bool operator==(const CustomStages&, const CustomStages&) = default;
};

struct DuckingSettings {
    bool enabled = false;
    float threshold_db = -45.0f;
    float depth_db = 12.0f;  // positive: how far the background is cut while ducking
    float attack_ms = 40.0f;
    float release_ms = 600.0f;
    float hold_ms = 300.0f;
    friend bool operator==(const DuckingSettings&, const DuckingSettings&) = default;
};

// The voice enhancer's own defaults.
inline constexpr const voice_enhancement::settings::VoiceSettings& kVoice =
    voice_enhancement::settings::kDefaultVoice;

struct HighPassDto {
    bool enabled = kVoice.high_pass_enabled;
    float frequency_hz = kVoice.high_pass_hz;
    friend bool operator==(const HighPassDto&, const HighPassDto&) = default;
};

struct EqDto {
    float low_freq_hz = kVoice.low_freq_hz;
    float low_gain_db = kVoice.low_gain_db;
    float mid_freq_hz = kVoice.mid_freq_hz;
    float mid_q = kVoice.mid_q;
    float mid_gain_db = kVoice.mid_gain_db;
    float high_freq_hz = kVoice.high_freq_hz;
    float high_gain_db = kVoice.high_gain_db;
    friend bool operator==(const EqDto&, const EqDto&) = default;
};

struct CompressorDto {
    bool enabled = kVoice.comp_enabled;
    float threshold_db = kVoice.comp_threshold_db;
    float ratio = kVoice.comp_ratio;
    float attack_ms = kVoice.comp_attack_ms;
    float release_ms = kVoice.comp_release_ms;
    float knee_db = kVoice.comp_knee_db;
    float makeup_db = kVoice.comp_makeup_db;
    friend bool operator==(const CompressorDto&, const CompressorDto&) = default;
};

struct VoiceSettingsDto {
    HighPassDto high_pass;
    EqDto eq;
    CompressorDto compressor;
    float output_gain_db = kVoice.output_gain_db;
    friend bool operator==(const VoiceSettingsDto&, const VoiceSettingsDto&) = default;
};

struct EchoCancellationSettings {
    bool enabled = false;
    float strength = 0.5f;
    friend bool operator==(const EchoCancellationSettings&, const EchoCancellationSettings&) = default;
};

struct NoiseSource {
    NoiseColorSetting color = NoiseColorSetting::Pink;
    friend bool operator==(const NoiseSource&, const NoiseSource&) = default;
};
struct FileSource {
    std::string path;
    friend bool operator==(const FileSource&, const FileSource&) = default;
};
// Kind words "noise" and "file", in this order.
using LayerSource = std::variant<NoiseSource, FileSource>;

struct LayerSettings {
    LayerSource source = NoiseSource{};
    float volume_db = -20.0f;
    bool muted = false;
    friend bool operator==(const LayerSettings&, const LayerSettings&) = default;
};

inline constexpr std::size_t kMaxLayers = 8;
inline constexpr std::uint32_t kMinBufferFrames = 64;
inline constexpr std::uint32_t kMaxBufferFrames = 2048;
inline constexpr std::uint32_t kSettingsVersion = 1;

struct Settings {
    std::uint32_t version = kSettingsVersion;
    std::optional<std::string> input_device;
    std::optional<std::string> output_device;
    bool allow_feedback = false;
    bool keep_output = false;
    ModeSetting mode = ModeSetting::CleanVoice;
    CustomStages custom;
    Model model = Model::Standard;
    float attenuation_db = 100.0f;
    std::vector<LayerSettings> layers;
    bool background_muted = false;
    DuckingSettings ducking;
    VoiceSettingsDto voice;
    EchoCancellationSettings echo_cancellation;
    std::optional<std::uint32_t> buffer_frames;
    bool auto_mic_level = true;
    room_settings::RoomSettings room;

    // Repairs the record in place: numbers into their ranges (NaN becomes the
    // field's default), device names trimmed, at most eight layers. Never fails.
    void clamp();

    // The strict check for settings from the user: the text of the first
    // broken rule, shown to the user unchanged. Changes nothing.
    std::expected<void, std::string> validate() const;

    // The pretty JSON text of the settings file and the preset files, without
    // a final line feed. Non-finite numbers are written null.
    std::expected<std::string, error::SessionError> to_json() const;

    friend bool operator==(const Settings&, const Settings&) = default;
};

// A 32-bit float as user texts write it: the shortest decimal that reads back
// to the same value, no exponent, no fraction when whole, "NaN", "inf", "-inf".
std::string number_text(float value);

}  // namespace session::settings
