// The PipeWire side of PulseServer: a private D-Bus session, pipewire,
// wireplumber and pipewire-pulse, each started from an argument list and
// stopped by its process id.
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "audio_io/testing/pulse_server.hpp"
#include "child_process.hpp"

namespace audio_io::testing {

namespace {

using namespace std::chrono_literals;

// The programs start_pipewire() launches; keep the two in step, or pipewire_available() answers
// for the wrong set.
constexpr std::string_view kPrograms[] = {"dbus-daemon", "pipewire", "wireplumber", "pipewire-pulse"};

bool on_path(std::string_view program) {
    const char* path = std::getenv("PATH");
    // With "/usr/local/bin:/usr/bin" the first pass tests /usr/local/bin/<program>, then cuts dirs
    // to "/usr/bin"; without a further colon the view becomes empty and the loop ends.
    std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
    while (!dirs.empty()) {
        const std::size_t colon = dirs.find(':');
        const std::filesystem::path candidate = std::filesystem::path(dirs.substr(0, colon)) / program;
        if (::access(candidate.c_str(), X_OK) == 0) return true;
        dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
    }
    return false;
}

}  // namespace

bool pipewire_by_default() {
    const char* kind = std::getenv("VLMX_TEST_SOUND_SERVER");
    // Only the exact value counts; unset or anything else means PulseAudio. PulseServerOptions
    // calls this for each object that leaves `pipewire` unset.
    return kind != nullptr && std::string_view(kind) == "pipewire";
}

bool PulseServer::pipewire_available() {
    for (std::string_view program : kPrograms) {
        if (!on_path(program)) return false;
    }
    return true;
}

pid_t PulseServer::pipewire_daemon_pid() const {
    // Started second, after the D-Bus session.
    return pipewire_ && helper_pids_.size() >= 2 ? helper_pids_[1] : -1;
}

std::vector<pid_t> PulseServer::server_pids() const {
    std::vector<pid_t> pids;
    // Skips the D-Bus session at index 0. Helpers {101, 102, 103} with pid_ 104 give {102, 103,
    // 104}.
    if (pipewire_ && helper_pids_.size() >= 2) pids.assign(helper_pids_.begin() + 1, helper_pids_.end());
    if (pid_ > 0) pids.push_back(pid_);
    return pids;
}

void PulseServer::start_pipewire(const PulseServerOptions& options) {
    if (!options.extra_script_lines.empty()) {
        // A constructor that throws runs no destructor, so each failure here cleans up by itself
        // before throwing.
        stop();
        throw std::invalid_argument("a PipeWire test server takes no start-up script lines");
    }
    // One deadline for all four daemons together, not one for each.
    const auto deadline = std::chrono::steady_clock::now() + options.ready_timeout;
    const auto bus = folder_ / "bus";
    std::vector<std::string> env = environment();
    // The "=" in each prefix limits the match to exactly these two variables.
    std::erase_if(env, [](const std::string& e) {
        return e.starts_with("PULSE_SERVER=") || e.starts_with("PULSE_RUNTIME_PATH=");
    });
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus.string());
    env.push_back("XDG_STATE_HOME=" + (folder_ / "state").string());
    // The XDG base directory specification asks for mode 0700 on the runtime folder. The folder
    // must already exist, or this throws.
    std::filesystem::permissions(folder_ / "runtime", std::filesystem::perms::owner_all);

    // Starts one daemon and waits until `ready` holds; the daemon's end or
    // the deadline throws with the log's end.
    auto start = [&](std::vector<std::string> argv, detail::Scheduling scheduling, const auto& ready) {
        const pid_t pid = detail::spawn(argv, env, false, log_, scheduling).pid;
        // Recorded before the wait, so that stop() also ends a daemon that never becomes ready.
        helper_pids_.push_back(pid);
        while (!ready()) {
            int status = 0;
            // With WNOHANG this returns 0 while the daemon runs, and its pid once it has ended and
            // been reaped.
            const bool ended = ::waitpid(pid, &status, WNOHANG) == pid;
            if (ended || std::chrono::steady_clock::now() >= deadline) {
                // Already reaped, so its pid may soon belong to another process, which stop() must
                // not signal.
                if (ended) helper_pids_.pop_back();
                // Read before stop(), which removes the folder with the log; the message keeps the
                // last 2000 characters.
                const std::string log = log_text();
                stop();
                throw std::runtime_error(fmt::format(
                    "{} {} before the PipeWire stack was ready:\n{}", argv[0],
                    ended ? fmt::format("exited with status {}", detail::exit_code(status))
                          : fmt::format("was not ready within {} ms", options.ready_timeout.count()),
                    log.substr(log.size() > 2000 ? log.size() - 2000 : 0)));
            }
            std::this_thread::sleep_for(5ms);
        }
    };
    // The bus and the session manager carry no audio; the two servers do.
    using detail::Scheduling;
    start({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + bus.string()},
          Scheduling::Ordinary, [&] { return detail::accepts(bus); });
    start({"pipewire"}, Scheduling::Realtime,
          [&] { return detail::accepts(folder_ / "runtime" / "pipewire-0"); });
    // Counts as ready as soon as it is started, so there is no wait here.
    start({"wireplumber"}, Scheduling::Ordinary, [] { return true; });
    start({"pipewire-pulse"}, Scheduling::Realtime, [&] {
        // A listening socket is not enough: pactl must also get an answer naming PipeWire. A pactl
        // failure only means "not yet" and is retried until the deadline.
        if (!detail::accepts(folder_ / "runtime" / "pulse" / "native")) return false;
        try {
            return pactl({"info"}).find("on PipeWire") != std::string::npos;
        } catch (const std::runtime_error&) {
            return false;
        }
    });
    // The server is the last one started; the others stop after it.
    pid_ = helper_pids_.back();
    // Left in the list, the server would appear twice in server_pids().
    helper_pids_.pop_back();
}

}  // namespace audio_io::testing
