/*
 * Runs real programs through SystemRunner and checks the captured output, exit code and error.
 * Most tests hand a short script to /bin/sh; those about leftover children have the script write
 * the child's process id to a scratch file, which the test reads back to probe or kill that child.
 * They rely on a POSIX shell and on /proc.
 */
#include "virtual_mic/runner.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using virtual_mic::runner::SystemRunner;

namespace {

std::vector<std::string> sh(std::string script) { return {"-c", std::move(script)}; }

// A scratch file that a test program writes its process id into.
struct PidFile {
    // Process and thread id keep parallel test runs apart; tests on one thread share the path, so
    // the destructor must remove it before the next one starts.
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("vlmx-runner-" + std::to_string(::getpid()) + "-" +
                                  std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())));
    ~PidFile() { std::filesystem::remove(path); }
    pid_t read() const {
        std::ifstream in(path);
        // A missing or empty file leaves -1 and unparsable text gives 0, so callers accept only
        // values above 0.
        pid_t pid = -1;
        in >> pid;
        return pid;
    }
};

// Running, and not merely a zombie waiting for whoever reaps it.
bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The program name sits in parentheses and may itself contain ')', so the last one is the
    // reliable anchor. In "42 (sleep) S 1" it is at index 9 and the state letter at 11.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

}  // namespace

TEST(SystemRunner, CollectsBothStreamsAndTheExitStatus) {
    const auto result = SystemRunner().run("/bin/sh", sh("printf 'out\\n'; printf 'err' >&2; exit 3"));
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->stdout, "out\n");
    EXPECT_EQ(result->stderr, "err");
    EXPECT_EQ(result->code, 3);
}

TEST(SystemRunner, PassesArgumentsVerbatimWithoutAShell) {
    // printf reuses its format for every further argument, so five arguments give five bars, and
    // the empty last one shows up as the closing "||".
    const std::vector<std::string> args{"%s|", "two words", "'quoted'", "$(touch /tmp/x)", "a;b", ""};
    const auto result = SystemRunner().run("printf", args);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->stdout, "two words|'quoted'|$(touch /tmp/x)|a;b||");
    EXPECT_EQ(result->code, 0);
}

TEST(SystemRunner, ASignalLeavesNoCode) {
    // $$ is the shell's own id, so it dies by the signal and never reaches an exit status.
    const auto result = SystemRunner().run("/bin/sh", sh("printf partial; kill -TERM $$"));
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->code, std::nullopt);
    EXPECT_EQ(result->stdout, "partial");
}

TEST(SystemRunner, InvalidUtf8IsReplacedNotAnError) {
    // Octal 377 is never valid in UTF-8, and 303 starts a two-byte sequence that the end of output
    // cuts off.
    const auto result = SystemRunner().run("/bin/sh", sh("printf 'a\\377b\\303'; printf '\\342\\202' >&2"));
    ASSERT_TRUE(result.has_value()) << result.error().message();
    // The literal is split because a 'b' right after \xBD would be read as another hex digit.
    EXPECT_EQ(result->stdout,
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD");
    EXPECT_EQ(result->stderr, "\xEF\xBF\xBD");  // one truncated sequence, one replacement
    EXPECT_EQ(result->code, 0);
}

TEST(SystemRunner, AMissingProgramIsAnError) {
    for (const char* program : {"/nonexistent/vlmx-tool", "vlmx-no-such-tool-on-path"}) {
        const auto result = SystemRunner().run(program, {});
        ASSERT_FALSE(result.has_value()) << program;
        EXPECT_EQ(result.error(), std::errc::no_such_file_or_directory) << program;
    }
}

TEST(SystemRunner, LargeOutputOnBothStreamsDoesNotStall) {
    // Both amounts exceed Linux's default 64 KiB pipe buffer, so draining one stream to its end
    // before the other would block the script.
    const auto result = SystemRunner().run(
        "/bin/sh", sh("head -c 300000 /dev/zero | tr '\\0' a; head -c 200000 /dev/zero | tr '\\0' b >&2"));
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->stdout, std::string(300000, 'a'));
    EXPECT_EQ(result->stderr, std::string(200000, 'b'));
}

TEST(SystemRunner, AnOverrunningProgramIsEndedWithWhatItStarted) {
    PidFile file;
    const auto result = SystemRunner(std::chrono::milliseconds(300))
                            .run("/bin/sh", sh("sleep 60 & echo $! > '" + file.path.string() + "'; wait"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), std::errc::timed_out);
    const pid_t helper = file.read();
    ASSERT_GT(helper, 0);
    // SIGKILL is delivered at once, but the state may lag a moment.
    for (int i = 0; i < 200 && alive(helper); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(alive(helper));
}

TEST(SystemRunner, AProgramThatLeavesABackgroundChildStillReturns) {
    // The background child keeps the output pipes open; the run ends with
    // the program itself, long before the time limit.
    PidFile file;
    const auto result =
        SystemRunner(std::chrono::seconds(60))
            .run("/bin/sh", sh("echo started; sleep 60 & echo $! > '" + file.path.string() + "'"));
    // Killed ahead of the assertions, so a failing one doesn't leave the sleep running. The check
    // matters: kill() with -1 would signal every process it may reach.
    const pid_t helper = file.read();
    if (helper > 0) ::kill(helper, SIGKILL);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->stdout, "started\n");
    EXPECT_EQ(result->code, 0);
}
