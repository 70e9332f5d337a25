// A piece of work run in a child process of its own, so that a crash, a
// hang or a runaway allocation is seen and measured instead of ending the
// fuzzing run.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace fuzz_support {

struct ChildEnd {
    bool started = false;  // false: no pipe or no child, nothing ran
    std::string answer;    // what the work returned, as the child wrote it
    int status = 0;        // as waitpid gives it
    std::uint64_t max_rss_kb = 0;
    double seconds = 0;
    bool exited_cleanly() const { return started && WIFEXITED(status) && WEXITSTATUS(status) == 0; }
    // SIGALRM's default action ends a child that outlives its time.
    bool timed_out() const { return started && WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM; }
    // How a child that did not exit cleanly ended.
    std::string how_it_ended() const {
        if (!started) return "no child process";
        if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
        return "exited with " + std::to_string(WEXITSTATUS(status));
    }
};

// Runs `work` (returning the answer text) in a child that is ended after
// `timeout_seconds`.
template <class Work>
ChildEnd run_in_child(Work&& work, unsigned timeout_seconds) {
    ChildEnd end;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return end;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return end;
    }
    if (pid == 0) {
        ::close(fds[0]);
        ::alarm(timeout_seconds);
        const std::string answer = work();
        (void)!::write(fds[1], answer.data(), answer.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    end.started = true;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        end.answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    rusage usage{};
    ::wait4(pid, &end.status, 0, &usage);
    end.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    end.max_rss_kb = static_cast<std::uint64_t>(usage.ru_maxrss);
    return end;
}

}  // namespace fuzz_support
