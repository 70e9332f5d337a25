#include "controller/devices/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "controller/devices/bounded.hpp"
#include "controller/devices/probe.hpp"
#include "vlmx/text.hpp"

extern char** environ;

namespace devices {
namespace {

using namespace std::chrono_literals;

constexpr auto POLL_STEP = 15ms;
constexpr auto READER_WAIT = 1s;
constexpr std::uint32_t FAILURES_BEFORE_IN_PROCESS = 2;

void diagnostic(const std::string& line) { std::fputs(line.c_str(), stderr); }

// The one message the reader thread sends: what the child wrote.
struct ReaderChannel {
    std::mutex mutex;
    std::condition_variable sent;
    std::optional<std::string> text;
};

bool valid_utf8(const std::string& text) { return vlmx::encode_utf8(vlmx::decode_utf8(text)) == text; }

// The child's standard output to its end; nothing when it passes
// MAX_CHILD_OUTPUT bytes or is not UTF-8.
std::optional<std::string> read_all(int fd) {
    std::string text;
    std::vector<char> buffer(65536);
    while (true) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        if (text.size() + static_cast<std::size_t>(got) > MAX_CHILD_OUTPUT) return std::nullopt;
        text.append(buffer.data(), static_cast<std::size_t>(got));
    }
    if (!valid_utf8(text)) return std::nullopt;
    return text;
}

// The reader thread's body: sends what the child wrote (empty when it is
// unusable) and closes the pipe.
void read_output(int fd, const std::shared_ptr<ReaderChannel>& channel) noexcept {
    std::string text;
    try {
        text = read_all(fd).value_or(std::string());
    } catch (...) {
        text.clear();  // out of memory: nothing usable
    }
    ::close(fd);
    {
        std::lock_guard lock(channel->mutex);
        channel->text = std::move(text);
    }
    channel->sent.notify_all();
}

std::string exit_text(int status) {
    if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return fmt::format("ended by signal {}", WTERMSIG(status));
    return fmt::format("status {}", status);
}

void kill_and_reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Starts the program with standard input and error on the null device and
// standard output on a new pipe; answers the child and the pipe's read end,
// or the system error number. Both pipe ends are close-on-exec, so no other
// child started meanwhile inherits them; only the child's own standard
// output (a duplicate) stays open across its exec.
std::expected<std::pair<pid_t, int>, int> spawn_child(const std::filesystem::path& program,
                                                      const std::vector<std::string>& arguments) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    std::vector<std::string> args;
    args.reserve(arguments.size() + 1);
    args.push_back(program.string());
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return std::unexpected(rc);
    }
    return std::pair{pid, fds[0]};
}

}  // namespace

ChildDevices::ChildDevices(std::filesystem::path program, std::vector<std::string> arguments,
                           std::chrono::milliseconds limit, std::shared_ptr<DeviceSource> fallback)
    : program_(std::move(program)),
      arguments_(std::move(arguments)),
      limit_(limit),
      fallback_(std::move(fallback)),
      failures_(std::make_shared<std::atomic<std::uint32_t>>(0)) {}

std::optional<ChildDevices> ChildDevices::for_this_program(std::chrono::milliseconds limit,
                                                           std::shared_ptr<DeviceSource> fallback) {
    std::error_code error;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || exe.empty()) return std::nullopt;
    // Started through /proc/self/exe, the child is this very executable even
    // when the file on disk was replaced since the program started.
    return ChildDevices("/proc/self/exe", {std::string(LIST_DEVICES_FLAG)}, limit, std::move(fallback));
}

bool ChildDevices::watch(ChangeCallback callback) { return fallback_->watch(std::move(callback)); }

DevicesResult ChildDevices::list() {
    if (failures_->load() >= FAILURES_BEFORE_IN_PROCESS) return fallback_->list();

    const auto started = spawn_child(program_, arguments_);
    if (!started) {
        diagnostic(fmt::format("could not start the device lookup process ({}); looking in-process\n",
                               std::strerror(started.error())));
        return fallback_->list();
    }
    const auto [pid, out] = *started;

    auto channel = std::make_shared<ReaderChannel>();
    try {
        std::thread([out, channel] { read_output(out, channel); }).detach();
    } catch (...) {
        ::close(out);
        {
            std::lock_guard lock(channel->mutex);
            channel->text = std::string();
        }
    }

    const auto deadline = std::chrono::steady_clock::now() + limit_;
    int status = 0;
    while (true) {
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == pid) break;
        if ((ended < 0 && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) {
            kill_and_reap(pid);
            return std::unexpected(std::string(BUSY_TEXT));
        }
        std::this_thread::sleep_for(POLL_STEP);
    }

    std::string text;
    {
        std::unique_lock lock(channel->mutex);
        if (channel->sent.wait_for(lock, READER_WAIT, [&] { return channel->text.has_value(); })) {
            text = std::move(*channel->text);
        }
    }

    if (auto report = last_report(text)) {
        failures_->store(0);
        return std::move(*report);
    }
    const std::uint32_t count = failures_->fetch_add(1) + 1;
    diagnostic(fmt::format("the device lookup process ended without an answer ({}), {} in a row\n",
                           exit_text(status), count));
    return std::unexpected(std::string("The audio devices could not be read. Trying again\u2026"));
}

}  // namespace devices
