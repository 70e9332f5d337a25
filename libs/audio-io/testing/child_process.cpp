/*
 * Starts helper processes for tests, collects their output and stops them. spawn() wires up the
 * standard streams and returns the pid with the read ends of any pipes; drain() reads those pipes
 * to their end and closes them. wait_for() reaps the child within a time limit, exit_code() turns
 * its status into a shell-style number, and terminate() escalates from a polite signal to a forced
 * one. accepts() tells whether a server is listening on a socket yet.
 */
#include "child_process.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace audio_io::testing::detail {

using namespace std::chrono_literals;

namespace {

// PulseAudio's own default for its device threads: below those of a
// PipeWire daemon and the engine's processing thread.
constexpr int kServerPriority = 5;

// The result points into texts, which must outlive it unchanged. The closing null marks the end of
// the list for the spawn call.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (auto& text : texts) out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

// Polls every 2 ms and returns the raw wait status, or -1 if the child is still running at the
// deadline. The child is checked before the clock, so a zero limit still tests once.
int wait_for(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0 && errno != EINTR) return 0;  // already reaped
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(2ms);
    }
}

int exit_code(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Follows the shell convention: a child killed by SIGKILL, signal 9, yields 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

void terminate(pid_t pid) {
    // kill() treats zero and negative pids as process groups or broadcasts, so they must not get
    // through.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    if (wait_for(pid, 2000ms) == -1) {
        kill(pid, SIGKILL);
        // Waits again so that the killed child is reaped and does not remain a zombie.
        wait_for(pid, 2000ms);
    }
}

Spawned spawn(const std::vector<std::string>& argv, std::vector<std::string> env, bool capture,
              const std::filesystem::path& log, Scheduling scheduling) {
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    if (capture && (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)) {
        throw std::runtime_error(fmt::format("pipe failed: {}", std::strerror(errno)));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (capture) {
        // The duplicate on descriptor 1 does not inherit close-on-exec, so it survives into the
        // program while the original pipe ends close.
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    } else if (!log.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        // Sharing one open file keeps both streams appending to the same log.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    // The spawn call wants mutable strings, hence a copy of argv. It must hold at least the
    // program name, since args[0] is read below.
    std::vector<std::string> args = argv;
    auto arg_ptrs = pointers(args);
    auto env_ptrs = pointers(env);
    pid_t pid = -1;
    // Starting at EPERM sends ordinary launches straight to the plain spawn below, which also
    // serves as the fallback when real-time scheduling is not permitted.
    int rc = EPERM;
    if (scheduling == Scheduling::Realtime) {
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sched_param param{};
        param.sched_priority = kServerPriority;
        posix_spawnattr_setschedpolicy(&attributes, SCHED_RR);
        posix_spawnattr_setschedparam(&attributes, &param);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSCHEDULER);
        rc = posix_spawnp(&pid, args[0].c_str(), &actions, &attributes, arg_ptrs.data(), env_ptrs.data());
        posix_spawnattr_destroy(&attributes);
    }
    if (rc == EPERM) {
        rc = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, arg_ptrs.data(), env_ptrs.data());
    }
    posix_spawn_file_actions_destroy(&actions);
    if (capture) {
        // The parent must give up its write ends, or drain() would never see end of file.
        close(out_pipe[1]);
        close(err_pipe[1]);
    }
    if (rc != 0) {
        if (capture) {
            close(out_pipe[0]);
            close(err_pipe[0]);
        }
        // posix_spawnp() returns the error number directly, so rc is reported and not errno.
        throw std::runtime_error(fmt::format("could not start {}: {}", args[0], std::strerror(rc)));
    }
    return {pid, capture ? out_pipe[0] : -1, capture ? err_pipe[0] : -1};
}

// Watches both pipes at once, because a child blocked on a full error pipe would never finish its
// output if they were read in turn. Both descriptors must be open, and this function closes them.
std::pair<std::string, std::string> drain(int out, int err) {
    std::string texts[2];
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    int open_count = 2;
    char buffer[4096];
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up also sets revents, and the read then returns 0, which ends that stream.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                texts[i].append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                // poll() skips negative descriptors, so the other stream can continue alone.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    return {std::move(texts[0]), std::move(texts[1])};
}

bool accepts(const std::filesystem::path& socket_path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = socket_path.string();
    std::memcpy(addr.sun_path, path.c_str(), std::min(path.size() + 1, sizeof addr.sun_path));
    // A socket file left behind by a dead server refuses the connection, so this tests more than
    // the file's existence.
    const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

}  // namespace audio_io::testing::detail
