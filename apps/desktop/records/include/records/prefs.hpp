// The application's own preferences (`app-prefs.json` in the configuration
// folder) as a record, as distinct from the processing settings: the
// login-item default, automatic start, hidden start, setup completion, the
// remembered default input, the processing modes, the noise-removal quality
// and the shortcut; with what the windows see of them and the change they send.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace prefs {

// When noise removal runs.
enum class ProcessingMode : std::uint8_t { Automatic = 0, AlwaysOn = 1, Off = 2 };
enum class Quality : std::uint8_t { Eco = 0, Max = 1 };

// "automatic", "alwaysOn", "off" / "eco", "max".
std::string_view mode_text(ProcessingMode mode);
std::optional<ProcessingMode> mode_from_text(std::string_view text);
std::string_view quality_text(Quality quality);
std::optional<Quality> quality_from_text(std::string_view text);

inline constexpr std::string_view default_shortcut = "Alt+Cmd+M";

// The system default input that was replaced when the virtual microphone was
// made the default.
struct StoredInput {
    std::string uid;
    std::string name;
    friend bool operator==(const StoredInput&, const StoredInput&) = default;
};

// The record in the file, fields in file order.
struct AppPrefs {
    bool login_initialised = false;
    bool auto_start_engine = true;
    bool start_hidden = true;
    bool setup_completed = false;
    std::optional<StoredInput> previous_default_input;
    ProcessingMode processing_mode = ProcessingMode::Automatic;
    ProcessingMode last_on_mode = ProcessingMode::Automatic;  // never Off
    Quality quality = Quality::Eco;
    std::string shortcut{default_shortcut};
    friend bool operator==(const AppPrefs&, const AppPrefs&) = default;
};

// What the windows see of the preferences.
struct AppPrefsState {
    bool open_at_login = false;
    bool open_at_login_supported = false;
    bool auto_start_engine = true;
    bool start_hidden = true;
    bool setup_completed = false;
    std::optional<std::string> note;
    friend bool operator==(const AppPrefsState&, const AppPrefsState&) = default;
};

// A change the windows send; an absent key leaves that preference alone.
struct PrefsPatch {
    std::optional<bool> open_at_login{};
    std::optional<bool> auto_start_engine{};
    std::optional<bool> start_hidden{};
    std::optional<bool> setup_completed{};
};

}  // namespace prefs
