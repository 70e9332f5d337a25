// Runs an outside program with an argument list (never through a shell) and
// collects its exit status and output.
#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace speech_quality {

struct CommandResult {
    int exit_status = -1;  // -1 when it did not exit normally
    std::string out;
    std::string err;
};

// argv[0] is looked up on PATH. `scratch` holds the captured output files.
std::expected<CommandResult, std::string> run_command(const std::vector<std::string>& argv,
                                                      const std::filesystem::path& scratch);

// Like run_command, but a non-zero exit is an error quoting the command and its stderr.
std::expected<std::string, std::string> run_checked(const std::vector<std::string>& argv,
                                                    const std::filesystem::path& scratch);

}  // namespace speech_quality
