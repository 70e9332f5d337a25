/*
 * Looks up a help key in a fixed table and either opens the desktop's sound settings or explains
 * why nothing can be opened. open() picks the row, and open_sound_settings() tries the known
 * settings programs in turn. Programs are located and started through the finder and runner passed
 * in, so this code starts no process by itself. The first program found decides the result: if
 * starting it fails, the next one is not tried.
 */
#include "commands/help_links.hpp"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "vlmx/text.hpp"

namespace commands::help_links {

namespace {

enum class Target { SoundSettings, NoLinuxPage };

struct Link {
    std::string_view key;
    Target target;
};

// Several keys may share a target. Keys marked NoLinuxPage are kept in the table so that they get
// their own message and not the one for an unknown key.
constexpr std::array LINKS{
    Link{"privacy-microphone", Target::SoundSettings},
    Link{"sound-settings", Target::SoundSettings},
    Link{"blackhole", Target::NoLinuxPage},
    Link{"vb-cable", Target::NoLinuxPage},
    Link{"system-audio-settings", Target::SoundSettings},
};

// One candidate with the arguments that follow its path on the command line.
struct SettingsProgram {
    std::string_view program;
    std::vector<std::string> args;
};

std::expected<void, std::string> open_sound_settings(const virtual_mic::runner::CommandRunner& runner,
                                                     const ProgramFinder& find) {
    // Listed in order of preference. The first needs the argument "sound" to open at its sound
    // page; the second takes none.
    const std::array programs{SettingsProgram{"gnome-control-center", {"sound"}},
                              SettingsProgram{"pavucontrol", {}}};
    for (const auto& candidate : programs) {
        const auto path = find(candidate.program);
        // A program that is not installed is no error; the next candidate gets its turn.
        if (!path) continue;
        // The settings window lives on after we hand it over: setsid --fork
        // returns at once, so the runner's time limit never ends the window.
        std::vector<std::string> args{"--fork", *path};
        // The program's own arguments must come after its path, or setsid would read them as its
        // own. If the finder returns /usr/bin/gnome-control-center, the command is: setsid --fork
        // /usr/bin/gnome-control-center sound.
        args.insert(args.end(), candidate.args.begin(), candidate.args.end());
        auto output = runner.run("setsid", args);
        // An error here comes from the runner itself; a command that ran and returned a nonzero
        // code is handled next.
        if (!output)
            return std::unexpected(fmt::format("Could not open the browser: {}", output.error().message()));
        if (output->code != 0) {
            // Blank error output falls back to a text naming the program, so that the message does
            // not stop at the colon.
            const auto message = vlmx::trim_white_space(output->stderr);
            return std::unexpected(fmt::format(
                "Could not open the browser: {}",
                message.empty() ? fmt::format("{} did not start", candidate.program) : std::string(message)));
        }
        return {};
    }
    return std::unexpected(
        "Could not open the browser: no sound settings program was found (gnome-control-center or "
        "pavucontrol)");
}

}  // namespace

// The key must match exactly. An unknown key and one without a page both give an error, and
// neither starts a program.
std::expected<void, std::string> open(std::string_view key, const virtual_mic::runner::CommandRunner& runner,
                                      const ProgramFinder& find) {
    for (const auto& link : LINKS) {
        if (link.key != key) continue;
        if (link.target == Target::NoLinuxPage)
            return std::unexpected(fmt::format("The help link {} has no page on Linux.", key));
        return open_sound_settings(runner, find);
    }
    return std::unexpected(fmt::format("Unknown link: {}", key));
}

}  // namespace commands::help_links
