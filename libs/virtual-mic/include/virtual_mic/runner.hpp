// Running outside programs (system tools) and collecting what they print.
// Programs are started from an argument list, never through a shell.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace virtual_mic::runner {

struct CommandOutput {
    // glibc defines stdout and stderr as macros that expand to themselves,
    // so these member names are safe here.
    std::string stdout;  // UTF-8; invalid sequences become U+FFFD
    std::string stderr;
    std::optional<std::int32_t> code;  // exit status; none when a signal ended the program
};

// Held by callers as a shared object; run() may be called from any thread.
class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    // The program's output, or the system error when it cannot be started
    // or waited for.
    virtual std::expected<CommandOutput, std::error_code> run(std::string_view program,
                                                              const std::vector<std::string>& args) const = 0;
};

// Starts the program (looked up on PATH when the path has no slash) with
// standard input from /dev/null, and waits for it to end. A program that is
// still running when the time limit passes is killed together with anything
// it started, and run() gives std::errc::timed_out: a hung tool never blocks
// its caller for good.
class SystemRunner final : public CommandRunner {
public:
    static constexpr std::chrono::milliseconds kDefaultTimeLimit{30'000};

    explicit SystemRunner(std::chrono::milliseconds time_limit = kDefaultTimeLimit)
        : time_limit_(time_limit) {}

    std::expected<CommandOutput, std::error_code> run(std::string_view program,
                                                      const std::vector<std::string>& args) const override;

private:
    std::chrono::milliseconds time_limit_;
};

// UTF-8 text from arbitrary bytes: each ill-formed sequence becomes U+FFFD.
std::string decode_lossy(std::string_view bytes);

}  // namespace virtual_mic::runner
