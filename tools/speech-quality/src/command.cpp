/*
 * Runs external programs and hands back their exit status and captured output. run_command()
 * starts the child with its output sent to two files in the scratch folder, waits for it, then
 * reads the files back; run_checked() builds on it and turns a non-zero status into an error. The
 * file names are fixed, so two calls that share a scratch folder must not overlap.
 */
#include "speech_quality/command.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

extern char** environ;

namespace speech_quality {

namespace {

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

std::expected<CommandResult, std::string> run_command(const std::vector<std::string>& argv,
                                                      const std::filesystem::path& scratch) {
    if (argv.empty()) return std::unexpected(std::string("empty command"));
    std::error_code ec;
    std::filesystem::create_directories(scratch, ec);
    const auto out_path = scratch / "command.out";
    const auto err_path = scratch / "command.err";

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With /dev/null as its input, a child that reads stdin sees end of file instead of waiting on
    // the terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args;
    // The pointers borrow from argv, which outlives the spawn call; the list must end in a null
    // pointer.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself and does not report through errno.
    if (rc != 0) return std::unexpected(fmt::format("cannot start {}: {}", argv[0], std::strerror(rc)));
    int status = 0;
    // A signal can interrupt the wait while the child still runs, so EINTR means wait again.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(fmt::format("waiting for {} failed", argv[0]));
    }
    CommandResult result;
    // A child ended by a signal has no exit code; -1 makes run_checked() treat it as failed.
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = slurp(out_path);
    result.err = slurp(err_path);
    return result;
}

std::expected<std::string, std::string> run_checked(const std::vector<std::string>& argv,
                                                    const std::filesystem::path& scratch) {
    auto r = run_command(argv, scratch);
    if (!r) return std::unexpected(r.error());
    if (r->exit_status != 0) {
        std::string command;
        for (const auto& a : argv) command += (command.empty() ? "" : " ") + a;
        return std::unexpected("'" + command + "' exited with " + std::to_string(r->exit_status) + ": " +
                               r->err);
    }
    return std::move(r->out);
}

}  // namespace speech_quality
