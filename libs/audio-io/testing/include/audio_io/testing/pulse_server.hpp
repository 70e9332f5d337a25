// A private PulseAudio server for integration tests: no sound card, no session
// bus, nothing shared with a desktop session. With `pipewire` set, the server
// is pipewire-pulse on a private PipeWire stack instead (the sound server most
// desktops run), with the same interface.
//
//   #include <audio_io/testing/pulse_server.hpp>
//   audio_io::testing::PulseServer server;              // started and ready
//   auto sink = server.load_null_sink({.name = "spk", .description = "Speaker"});
//   auto mic = server.load_remap_source({.name = "mic", .description = "Mic",
//                                        .master = "spk.monitor"});
//   server.set_default_source("mic");
//   ... open streams: PULSE_SERVER already points at this server ...
//   server.unload_module(sink);                         // the sink disappears
//   // the destructor stops the daemon, restores PULSE_SERVER, removes the folder
//
// What it does:
// - The constructor makes a scratch folder under $TMPDIR (or /tmp), writes a
//   start-up script that loads module-native-protocol-unix (auth-anonymous=1,
//   socket <folder>/native) plus the `extra_script_lines` of the options, and
//   runs `pulseaudio --daemonize=no -n -F <script> --exit-idle-time=-1` with
//   PULSE_RUNTIME_PATH, PULSE_STATE_PATH and HOME inside that folder, its
//   device threads at a real-time priority where the machine allows it (as a
//   desktop's server runs), so that a busy machine does not starve them. It waits
//   until the socket accepts connections (at most `ready_timeout`) and then
//   sets PULSE_SERVER=unix:<folder>/native for the whole process, and
//   PIPEWIRE_RUNTIME_DIR=<folder>/runtime (PIPEWIRE_REMOTE unset), where
//   PipeWire's own clients find the private PipeWire stack, or, on
//   PulseAudio, no PipeWire daemon.
//   A server that does not come up throws std::runtime_error carrying the
//   end of the daemon's log.
// - Modules are loaded and unloaded by index with pactl, so that unloading one
//   null sink leaves the others alone. pactl failures throw std::runtime_error
//   with pactl's own error output.
// - pactl() and run() start other tools (pactl, pacat, ...) from an argument
//   list (no shell) with this server's environment and give their standard
//   output; run_async() starts one in the background (for example pacat
//   playing a fixture) and stop() or the Process destructor ends it. It runs
//   at a real-time priority where the machine allows it: a fixture's player
//   or recorder stands for a sound card, which a busy machine never delays.
// - stop() (also run by the destructor) ends the daemon with SIGTERM, then
//   SIGKILL after 2 s, restores the PULSE_SERVER the process had before, and
//   removes the scratch folder. After stop() the socket path is gone, so a
//   client of `address()` sees a server that is not running.
//
// - On PipeWire the constructor starts a private D-Bus session (dbus-daemon
//   with a socket in the folder), then `pipewire`, then `wireplumber` and
//   `pipewire-pulse`, all with XDG_RUNTIME_DIR, HOME, XDG_CONFIG_HOME and
//   XDG_STATE_HOME inside the folder and their output in the log file
//   (pipewire and pipewire-pulse wholly at a real-time priority where
//   allowed: pipewire-pulse reads its clients' audio on its main thread), and
//   waits until `pactl info` names PipeWire. `extra_script_lines` are not
//   supported there. pid() is pipewire-pulse's; stop() ends the four by their
//   process ids, the server first.
//
// - VLMX_TEST_SOUND_SERVER=pipewire makes PipeWire the default for servers
//   whose options leave `pipewire` unset; `extra_script_lines` then still
//   need PulseAudio (see pipewire_by_default).
//
// Not thread-safe: create, use and destroy it on the test's main thread,
// before and after the threads that use the server. It changes the process
// environment (setenv), which other threads must not read meanwhile.
#pragma once
#include <sys/types.h>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace audio_io::testing {

// Whether a test server is pipewire-pulse unless the test says otherwise:
// VLMX_TEST_SOUND_SERVER=pipewire in the environment (CI runs the
// integration tests once per server kind this way).
bool pipewire_by_default();

struct PulseServerOptions {
    // Lines appended to the start-up script after the protocol module.
    std::vector<std::string> extra_script_lines{};
    std::chrono::milliseconds ready_timeout{5000};
    // Sets PULSE_SERVER for the process while the server runs.
    bool export_server = true;
    // pipewire-pulse on a private PipeWire stack instead of PulseAudio.
    bool pipewire = pipewire_by_default();
};

struct NullSinkOptions {
    std::string name{};         // sink_name; its monitor source is "<name>.monitor"
    std::string description{};  // device.description; empty leaves the module's default
    std::uint32_t rate = 48000;
    std::uint16_t channels = 2;
    std::string format = "float32le";  // PulseAudio's sample format names (s16le, s24-32le, ...)
};

struct RemapSourceOptions {
    std::string name{};          // source_name
    std::string description{};   // device.description; empty leaves the module's default
    std::string master{};        // the source it reads, e.g. "spk.monitor"
    std::uint16_t channels = 0;  // 0 keeps the master's channel count
    std::uint32_t rate = 0;      // 0 keeps the master's rate
    std::string format{};        // empty keeps the master's format
};

// A background tool started by PulseServer::run_async.
class Process {
public:
    Process() = default;
    explicit Process(pid_t pid) : pid_(pid) {}
    Process(Process&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process() { stop(); }

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // On PipeWire, the pipewire daemon's own process id (that PipeWire's own
    // clients speak to); -1 on PulseAudio or after stop().
    pid_t pipewire_daemon_pid() const;
    // Every process of the sound server, for its CPU use: pulseaudio, or
    // pipewire, wireplumber and pipewire-pulse (not the D-Bus session).
    std::vector<pid_t> server_pids() const;
    // Ends the process (SIGTERM, SIGKILL after 2 s) and reaps it.
    void stop();
    // Waits for the process to end by itself; returns its exit status
    // (128 + signal when killed).
    int wait();

private:
    pid_t pid_ = -1;
};

class PulseServer {
public:
    explicit PulseServer(PulseServerOptions options = {});
    // Whether pipewire, wireplumber, pipewire-pulse and dbus-daemon are installed.
    static bool pipewire_available();
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // "unix:<folder>/native", the value PULSE_SERVER gets.
    std::string address() const;
    const std::filesystem::path& folder() const { return folder_; }
    const std::filesystem::path& log_file() const { return log_; }
    bool running() const { return pid_ > 0; }
    // Whether this server is pipewire-pulse (for the few facts the two differ in).
    bool pipewire() const { return pipewire_; }
    // The daemon's process id (for example to stop it with SIGSTOP and show a
    // server that accepts connections but never answers); -1 after stop().
    pid_t pid() const { return pid_; }
    // On PipeWire, the pipewire daemon's own process id (that PipeWire's own
    // clients speak to); -1 on PulseAudio or after stop().
    pid_t pipewire_daemon_pid() const;
    // Every process of the sound server, for its CPU use: pulseaudio, or
    // pipewire, wireplumber and pipewire-pulse (not the D-Bus session).
    std::vector<pid_t> server_pids() const;

    // Loads a module; returns its index.
    std::uint32_t load_module(std::string_view module, const std::vector<std::string>& args = {});
    std::uint32_t load_null_sink(const NullSinkOptions& options);
    std::uint32_t load_remap_source(const RemapSourceOptions& options);
    void unload_module(std::uint32_t index);

    void set_default_sink(std::string_view name);
    void set_default_source(std::string_view name);

    // Runs `pactl args...` against this server; returns its standard output.
    std::string pactl(const std::vector<std::string>& args);
    // Plays a steady 300 Hz tone at -20 dBFS into `sink` for an hour without
    // a break (sox into pacat). A player restarted between files leaves a
    // null sink idle for a moment, and its monitor's first audio after that
    // comes up to 2 s late: a microphone made from it would look slow.
    Process play_tone(std::string_view sink);
    // How many recording streams read the source `name` (none when it is missing).
    int readers_of(std::string_view name);
    // Runs any program (looked up on PATH) with this server's environment;
    // returns its standard output, throws when it exits non-zero.
    std::string run(const std::vector<std::string>& argv);
    // Starts a program in the background with this server's environment, at
    // a real-time priority where allowed.
    Process run_async(const std::vector<std::string>& argv);

    // The daemon's log so far (for failure messages).
    std::string log_text() const;

    void stop();

private:
    std::vector<std::string> environment() const;
    void start_pulseaudio(const PulseServerOptions& options);
    void start_pipewire(const PulseServerOptions& options);

    std::filesystem::path folder_;
    std::filesystem::path log_;
    std::string address_{};  // kept after stop(), so tests can point at a dead server
    pid_t pid_ = -1;
    bool pipewire_ = false;
    std::vector<pid_t> helper_pids_;  // the PipeWire stack under pipewire-pulse, in start order
    // The process's variables this server set, with their earlier values.
    void remember_variable(const std::string& name);
    void export_variable(const std::string& name, const std::string& value);
    void unexport_variable(const std::string& name);
    std::vector<std::pair<std::string, std::optional<std::string>>> exported_;
};

}  // namespace audio_io::testing
