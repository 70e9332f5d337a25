/*
 * Turns opening at login on and off by writing or deleting one desktop entry in the autostart
 * folder below the user's configuration folder. Nothing is cached: the file is the setting, so
 * is_enabled reads it afresh and set_enabled replaces or removes it. The constructor fixes the
 * entry's path and the program's path, and both methods return an error when there was no
 * configuration folder to build the entry path from. The program's path goes through two layers of
 * escaping on its way into the entry, first the quoting of an Exec argument and then the escapes
 * of a string value.
 */
#include "services/login.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "services/files.hpp"
#include "services/run_env.hpp"
#include "vlmx/file_input.hpp"
#include "vlmx/text.hpp"

namespace login {
namespace {

constexpr std::string_view no_folder =
    "there is no configuration folder for the login item (neither XDG_CONFIG_HOME nor HOME is set)";

// The string-value escapes of a desktop entry, and "%%" for a literal percent
// sign in an Exec line.
std::string escape_value(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '%':
                out += "%%";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

std::optional<std::filesystem::path> user_config_home() {
    // A relative or empty XDG_CONFIG_HOME fails the '/' test and counts as unset, so HOME is tried
    // next.
    if (const char* xdg = run_env::value("XDG_CONFIG_HOME"); xdg && *xdg == '/')
        return std::filesystem::path(xdg);
    if (const char* home = run_env::value("HOME"); home && *home)
        return std::filesystem::path(home) / ".config";
    return std::nullopt;
}

std::string exec_argument(std::string_view argument) {
    // Always quoted: inside double quotes only these four need a backslash.
    std::string quoted = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    // The quoting rule applies to the value after its own escapes are read.
    return escape_value(quoted);
}

std::string desktop_entry(const std::filesystem::path& program) {
    // The --autostart argument is what prefs::launched_at_login looks for, so the two spellings
    // must stay the same.
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Vellumix\n"
        "Exec={} --autostart\n"
        "Terminal=false\n",
        exec_argument(program.string()));
}

// An entry counts as enabled unless its main group says Hidden=true. Spaces around the key and the
// value are ignored, but the case is not: "Hidden = true" disables the entry and "Hidden=True"
// does not. Empty text is enabled.
bool entry_enabled(std::string_view text) {
    bool in_main_group = false;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a newline uses up all the remaining text, which ends the loop. The
        // line stays valid after this, because both views point into the caller's text.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        line = vlmx::trim_white_space(line);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // Each group header sets the flag anew, so a Hidden key in another group, before or
            // after the main one, has no effect.
            in_main_group = line == "[Desktop Entry]";
            continue;
        }
        auto equals = line.find('=');
        if (!in_main_group || equals == std::string_view::npos) continue;
        if (vlmx::trim_white_space(line.substr(0, equals)) == "Hidden" &&
            vlmx::trim_white_space(line.substr(equals + 1)) == "true") {
            return false;
        }
    }
    return true;
}

PluginLoginItems::PluginLoginItems(std::optional<std::filesystem::path> config_home,
                                   std::filesystem::path program)
    : program_(std::move(program)) {
    // Without a configuration folder entry_ stays empty, which is what the other methods test for.
    if (config_home) entry_ = *config_home / "autostart" / entry_file_name;
}

PluginLoginItems PluginLoginItems::for_this_program() {
    std::error_code error;
    std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    // If the link cannot be read the program path is left empty. Only turning the item on needs
    // that path, so reading the state and turning it off still work.
    return PluginLoginItems(user_config_home(), error ? std::filesystem::path() : program);
}

std::expected<bool, std::string> PluginLoginItems::is_enabled() {
    if (!entry_) return std::unexpected(std::string(no_folder));
    // An entry is a few lines; anything far larger is not ours to read whole.
    auto text = vlmx::read_regular_file(*entry_, vlmx::kMaxSmallFileBytes);
    if (!text) {
        // No entry simply means that opening at login is off; other read failures are reported,
        // since the state is then unknown.
        if (text.error() == std::errc::no_such_file_or_directory) return false;
        return std::unexpected(
            fmt::format("could not read {}: {}", entry_->string(), text.error().message()));
    }
    return entry_enabled(*text);
}

prefs::Result PluginLoginItems::set_enabled(bool enabled) {
    if (!entry_) return std::unexpected(std::string(no_folder));
    if (!enabled) {
        std::error_code error;
        // Removing a file that does not exist is not an error, so turning the item off twice
        // succeeds both times.
        std::filesystem::remove(*entry_, error);
        if (error)
            return std::unexpected(fmt::format("could not remove {}: {}", entry_->string(), error.message()));
        return {};
    }
    // Checked before anything is created, so that no entry is written with an Exec line that names
    // no program.
    if (program_.empty() || !program_.is_absolute()) {
        return std::unexpected(std::string("the path of this program is not known"));
    }
    std::error_code error;
    std::filesystem::create_directories(entry_->parent_path(), error);
    if (error) {
        return std::unexpected(
            fmt::format("could not create {}: {}", entry_->parent_path().string(), error.message()));
    }
    if (auto written = files::write_atomically(*entry_, desktop_entry(program_), 0644); !written) {
        return std::unexpected(fmt::format("could not write {}: {}", entry_->string(), written.error()));
    }
    return {};
}

}  // namespace login
