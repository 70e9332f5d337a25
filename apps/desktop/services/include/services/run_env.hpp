// What the program reads from the environment and the arguments: the two
// switches, the configuration folder and the recordings folder, and the one
// place where any other environment value is read. Pure
// functions over the values given, so tests need not change the process's
// environment; `from_process` reads the real ones.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace run_env {

// A switch is on only when its value is exactly "1".
bool switch_on(const char* value);
// `switch_on(value(name))`.
bool env_switch(const char* name);

// The environment's value of `name`, or null when it is unset.
const char* value(const char* name);

// VLMX_SIM_RAWMIC: exactly "busy" has the simulated built-in microphone busy
// in another program.
bool simulated_raw_mic_busy(const char* value);

struct Inputs {
    std::optional<std::string> config_dir;      // VLMX_CONFIG_DIR
    std::optional<std::string> recordings_dir;  // VLMX_RECORDINGS_DIR
    std::optional<std::filesystem::path> home;
    std::optional<std::filesystem::path> xdg_config_home;  // absolute only
    // The XDG music folder; the desktop shell fills it in (GLib knows it).
    std::optional<std::filesystem::path> music_dir;
    std::filesystem::path temp_dir;

    // Everything but the music folder, from the process's environment.
    static Inputs from_process();
};

// VLMX_CONFIG_DIR unchanged, else $XDG_CONFIG_HOME/Vellumix, else
// ~/.config/Vellumix; without a home folder an error.
std::expected<std::filesystem::path, std::string> config_dir(const Inputs& in);

// VLMX_RECORDINGS_DIR unchanged, else the music folder (default ~/Music),
// else the temporary folder, followed by Vellumix/Recordings.
std::filesystem::path recordings_dir(const Inputs& in);

}  // namespace run_env
