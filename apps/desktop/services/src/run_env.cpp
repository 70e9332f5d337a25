/*
 * Reads the process environment and works out folders from it. Inputs::from_process takes a
 * snapshot, and config_dir and recordings_dir use only that snapshot, so they can be run on
 * hand-made inputs. HOME and XDG_CONFIG_HOME count only when they are absolute paths.
 */
#include "services/run_env.hpp"

#include <cstdlib>
#include <cstring>
#include <system_error>

namespace run_env {

// Only the exact text "1" is on; "true", "01" and an unset variable are all off.
bool switch_on(const char* value) { return value != nullptr && std::strcmp(value, "1") == 0; }

// The result is null when the variable is unset, and the text belongs to the environment, so copy
// it if it must outlast a change there.
const char* value(const char* name) { return std::getenv(name); }

bool env_switch(const char* name) { return switch_on(value(name)); }

bool simulated_raw_mic_busy(const char* value) { return value != nullptr && std::strcmp(value, "busy") == 0; }

namespace {

std::optional<std::string> env_text(const char* name) {
    const char* text = value(name);
    if (!text) return std::nullopt;
    return std::string(text);
}

std::optional<std::filesystem::path> absolute_env_path(const char* name) {
    const char* text = value(name);
    if (!text || text[0] != '/') return std::nullopt;
    return std::filesystem::path(text);
}

}  // namespace

Inputs Inputs::from_process() {
    Inputs in;
    in.config_dir = env_text("VLMX_CONFIG_DIR");
    in.recordings_dir = env_text("VLMX_RECORDINGS_DIR");
    in.home = absolute_env_path("HOME");
    in.xdg_config_home = absolute_env_path("XDG_CONFIG_HOME");
    std::error_code error;
    in.temp_dir = std::filesystem::temp_directory_path(error);
    if (error) in.temp_dir = "/tmp";
    return in;
}

std::expected<std::filesystem::path, std::string> config_dir(const Inputs& in) {
    if (in.config_dir) return std::filesystem::path(*in.config_dir);
    if (in.xdg_config_home) return *in.xdg_config_home / "Vellumix";
    if (!in.home) return std::unexpected(std::string("the home folder could not be found"));
    return *in.home / ".config" / "Vellumix";
}

// Always gives a path, unlike config_dir, because the temporary folder is the last resort. With
// only a home of /home/u the result is /home/u/Music/Vellumix/Recordings. from_process does not
// fill music_dir, so that branch needs a caller to set it.
std::filesystem::path recordings_dir(const Inputs& in) {
    if (in.recordings_dir) return std::filesystem::path(*in.recordings_dir);
    std::filesystem::path base;
    if (in.music_dir) {
        base = *in.music_dir;
    } else if (in.home) {
        base = *in.home / "Music";
    } else {
        base = in.temp_dir;
    }
    return base / "Vellumix" / "Recordings";
}

}  // namespace run_env
