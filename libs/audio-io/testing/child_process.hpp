// Child processes of the test sound servers: started from an argument list
// (no shell), waited for with a time limit, and stopped by their process id.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace audio_io::testing::detail {

// Waits up to `limit` for `pid` to end; returns its status or -1.
int wait_for(pid_t pid, std::chrono::milliseconds limit);
// The exit status, or 128 + the signal that ended the process.
int exit_code(int status);
// SIGTERM, then SIGKILL after 2 s; reaps the process.
void terminate(pid_t pid);

struct Spawned {
    pid_t pid = -1;
    int out = -1;  // read end of the child's standard output, or -1
    int err = -1;  // read end of the child's standard error, or -1
};

// How a child is scheduled. A desktop's sound server gets real-time threads
// (rtkit grants them); a test server that carries audio on its main thread,
// and a tool that plays or records a fixture in place of a sound card, start
// wholly at a real-time priority where the machine allows it, so that a busy
// machine delays them no more than a user's server and hardware. Where that
// is refused they run at ordinary priority.
enum class Scheduling { Ordinary, Realtime };

// Starts argv[0] (looked up on PATH) with `env`; standard input is /dev/null.
// Its output is captured, appended to `log` when one is named, or discarded.
Spawned spawn(const std::vector<std::string>& argv, std::vector<std::string> env, bool capture,
              const std::filesystem::path& log = {}, Scheduling scheduling = Scheduling::Ordinary);

// Reads both pipes to their end (so that neither can fill up and stall the child).
std::pair<std::string, std::string> drain(int out, int err);

// Whether a Unix socket at the path accepts a connection.
bool accepts(const std::filesystem::path& socket_path);

}  // namespace audio_io::testing::detail
