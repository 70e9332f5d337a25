/*
 * Runs an external program to its end or to a time limit and returns its decoded output and exit
 * code. SystemRunner::run opens two pipes, spawns the program with them as its stdout and stderr,
 * then loops over poll, a short read and a non-blocking waitpid until the program has ended. Small
 * owner types release descriptors and spawn settings on every return path. The parent must close
 * its write ends right after the spawn, and the pipes are drained once more after the exit before
 * the text is decoded.
 */
#include "virtual_mic/runner.hpp"

#include <unicode/unistr.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>

#include <vector>

extern char** environ;

namespace virtual_mic::runner {
namespace {

// The default argument is evaluated at the call, so this must be called before anything else can
// change errno.
std::error_code last_error(int code = errno) { return {code, std::system_category()}; }

// Closes a descriptor when it leaves scope.
struct Fd {
    int fd = -1;
    Fd() = default;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
};

struct Pipe {
    Fd read_end;
    Fd write_end;
    std::error_code open() {
        int fds[2];
        // Close-on-exec keeps these descriptors out of the child; the copies that dup2 puts on 1
        // and 2 lose the flag and stay open.
        if (pipe2(fds, O_CLOEXEC) != 0) return last_error();
        read_end.fd = fds[0];
        write_end.fd = fds[1];
        return {};
    }
};

struct SpawnFileActions {
    posix_spawn_file_actions_t actions;
    SpawnFileActions() { posix_spawn_file_actions_init(&actions); }
    ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttributes {
    posix_spawnattr_t attr;
    SpawnAttributes() { posix_spawnattr_init(&attr); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attr); }
};

// Waits for `pid` to end, retrying when a signal interrupts the wait.
std::expected<int, std::error_code> reap(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(last_error());
    }
    return status;
}

}  // namespace

std::string decode_lossy(std::string_view bytes) {
    // ICU puts U+FFFD in place of malformed UTF-8, so arbitrary program output still gives valid
    // UTF-8.
    const icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<std::int32_t>(bytes.size())));
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::expected<CommandOutput, std::error_code> SystemRunner::run(std::string_view program,
                                                                const std::vector<std::string>& args) const {
    Pipe out_pipe;
    Pipe err_pipe;
    if (auto error = out_pipe.open()) return std::unexpected(error);
    if (auto error = err_pipe.open()) return std::unexpected(error);

    SpawnFileActions files;
    posix_spawn_file_actions_addopen(&files.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&files.actions, out_pipe.write_end.fd, 1);
    posix_spawn_file_actions_adddup2(&files.actions, err_pipe.write_end.fd, 2);

    // Its own process group, so that a program that overruns the time limit
    // can be ended together with whatever it started.
    SpawnAttributes attributes;
    posix_spawnattr_setflags(&attributes.attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes.attr, 0);

    std::string path(program);
    std::vector<std::string> owned;
    owned.reserve(args.size() + 1);
    owned.push_back(path);
    for (const auto& arg : args) owned.push_back(arg);
    std::vector<char*> argv;
    argv.reserve(owned.size() + 1);
    // Pointers are taken only after the last push_back, since growth could move the strings.
    // `owned` must outlive the spawn call.
    for (auto& arg : owned) argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, path.c_str(), &files.actions, &attributes.attr, argv.data(), environ);
    // While the parent holds a write end, reading that pipe can never reach end of file.
    out_pipe.write_end.reset();
    err_pipe.write_end.reset();
    // posix_spawnp returns its error code instead of setting errno, hence the explicit argument.
    if (rc != 0) return std::unexpected(last_error(rc));

    // Reads both pipes while watching the program itself: once it has ended,
    // whatever is left in the pipes is taken and the run is over, even when
    // something it started (a launched application) still holds them open.
    for (Pipe* pipe : {&out_pipe, &err_pipe}) {
        // read_ready reads until the pipe is empty, which would hang on a blocking descriptor.
        fcntl(pipe->read_end.fd, F_SETFL, fcntl(pipe->read_end.fd, F_GETFL) | O_NONBLOCK);
    }
    // A process descriptor wakes the poll the moment the program ends; without
    // one (old kernels) the loop looks every tick.
    Fd exit_watch;
    // On failure this is -1, an entry poll ignores, and Fd closes nothing.
    exit_watch.fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    std::string captured[2];
    pollfd fds[3] = {
        {out_pipe.read_end.fd, POLLIN, 0}, {err_pipe.read_end.fd, POLLIN, 0}, {exit_watch.fd, POLLIN, 0}};
    char buffer[8192];
    // With false it takes at most one buffer per pipe, so that the deadline is checked between
    // reads; with true it drains both.
    const auto read_ready = [&](bool until_empty) {
        for (int i = 0; i < 2; ++i) {
            while (fds[i].fd >= 0) {
                const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    captured[i].append(buffer, static_cast<std::size_t>(n));
                    if (!until_empty) break;
                    continue;
                }
                if (n < 0 && errno == EINTR) continue;
                if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                    fds[i].fd = -1;  // the Pipe closes it
                break;
            }
        }
    };
    constexpr std::chrono::milliseconds kTick{20};
    const auto deadline = std::chrono::steady_clock::now() + time_limit_;
    int status = 0;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            // The negative pid addresses the whole process group; reap then collects the program
            // so that no zombie stays.
            kill(-pid, SIGKILL);
            (void)reap(pid);
            return std::unexpected(std::make_error_code(std::errc::timed_out));
        }
        // Rounding up avoids a zero timeout and a busy loop: 0.4 ms left waits 1 ms, 300 ms left
        // waits 20 ms.
        const auto slice = std::min(kTick, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
        if (poll(fds, 3, static_cast<int>(slice.count())) > 0) read_ready(false);
        const pid_t ended = waitpid(pid, &status, WNOHANG);
        if (ended == pid) break;
        if (ended < 0 && errno != EINTR) {
            const auto error = last_error();
            kill(-pid, SIGKILL);
            return std::unexpected(error);
        }
    }
    read_ready(true);

    CommandOutput output;
    output.stdout = decode_lossy(captured[0]);
    output.stderr = decode_lossy(captured[1]);
    // A program ended by a signal has no exit code, so output.code keeps its initial value.
    if (WIFEXITED(status)) output.code = WEXITSTATUS(status);
    return output;
}

}  // namespace virtual_mic::runner
