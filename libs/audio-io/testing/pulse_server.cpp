/*
 * Runs a private sound daemon in a fresh temporary folder and lets the caller load devices into
 * it, play into it and query it. The constructor makes the folder, fixes the socket address,
 * starts PulseAudio or PipeWire and, on request, points this process's own variables at the
 * daemon. Programs started through run() and run_async() get the variables built by environment(),
 * so they reach this daemon and not a desktop session. The pactl helpers all go through run(),
 * which turns a failed command into an exception. stop() takes everything down in a fixed order
 * and can be called again without effect.
 */
#include "audio_io/testing/pulse_server.hpp"

#include "child_process.hpp"

#include <fmt/format.h>

#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace audio_io::testing {
namespace {

using detail::accepts;
using detail::drain;
using detail::exit_code;
using detail::spawn;
using detail::Spawned;
using detail::terminate;

using namespace std::chrono_literals;

// Variables that would lead the daemon or its clients to a desktop session.
constexpr std::string_view kDropped[] = {
    "PULSE_SERVER",         "PULSE_RUNTIME_PATH", "PULSE_STATE_PATH",
    "PULSE_COOKIE",         "PULSE_CLIENTCONFIG", "HOME",
    "XDG_RUNTIME_DIR",      "XDG_CONFIG_HOME",    "DBUS_SESSION_BUS_ADDRESS",
    "PIPEWIRE_RUNTIME_DIR", "PIPEWIRE_REMOTE",
};

// The '=' must follow the name directly, so "HOME=/x" is dropped while "HOMEPAGE=x" stays. The
// size test comes first because it keeps the index inside the entry.
bool dropped(std::string_view entry) {
    for (std::string_view name : kDropped) {
        if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
            return true;
        }
    }
    return false;
}

// Arguments are joined without quoting, which suits an error message but does not give a line that
// a shell could run again.
std::string joined(const std::vector<std::string>& argv) {
    std::string out;
    for (const auto& arg : argv) {
        if (!out.empty()) out += ' ';
        out += arg;
    }
    return out;
}

// Single quotes carry a value with blanks through pactl's argument parser.
std::string property_arg(std::string_view key, std::string_view description) {
    // The value is wrapped in both kinds of quotes, so either kind inside it would end the value
    // early. "My Mic" for sink_properties becomes sink_properties='device.description="My Mic"'.
    if (description.find_first_of("\"'") != std::string_view::npos) {
        throw std::invalid_argument(fmt::format("quotes are not allowed in a description: {}", description));
    }
    return fmt::format("{}='device.description=\"{}\"'", key, description);
}

// Steps back one newline per line wanted; searching from pos - 1 skips the newline found last. For
// "a\nb\nc" and two lines, pos goes 5, 3, 1 and the result is "\nb\nc", with the newline it
// stopped at in front. A newline at the very end of the text uses up one step. Text with fewer
// newlines comes back whole.
std::string tail(const std::string& text, std::size_t lines) {
    std::size_t pos = text.size();
    while (lines-- > 0 && pos > 0) {
        const std::size_t nl = text.rfind('\n', pos - 1);
        if (nl == std::string::npos) return text;
        pos = nl;
    }
    return text.substr(pos);
}

}  // namespace

// The child held so far is ended before the new pid is taken over, and the source gives up its pid
// so that only one object owns the child. Without the self check, an assignment to itself would
// end its own child.
Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        stop();
        pid_ = other.pid_;
        other.pid_ = -1;
    }
    return *this;
}

void Process::stop() {
    terminate(pid_);
    pid_ = -1;
}

// Returns -1 at once when no child is held. A signal that interrupts waitpid only repeats the
// wait. Clearing pid_ afterwards matters because the system may give a reaped pid to another
// process, which a later stop() would then hit.
int Process::wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return exit_code(status);
}

PulseServer::PulseServer(PulseServerOptions options) {
    const char* tmp = std::getenv("TMPDIR");
    // The socket path must fit into sockaddr_un, so the folder stays short.
    std::string pattern = fmt::format("{}/vlmx-pa-XXXXXX", tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
    // The longest name added below is "/runtime/pulse/native" with 21 characters, so a
    // 60-character folder gives 81, within the 108 bytes Linux has for a socket path.
    if (pattern.size() > 60) pattern = "/tmp/vlmx-pa-XXXXXX";
    // mkdtemp replaces the six X's in place, so pattern holds the real folder name afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error(fmt::format("mkdtemp failed: {}", std::strerror(errno)));
    }
    folder_ = pattern;
    log_ = folder_ / "daemon.log";
    // Set before either daemon starts, because environment() puts this address into the variables
    // of the children.
    address_ = "unix:" + (folder_ / (options.pipewire ? "runtime/pulse/native" : "native")).string();
    for (const char* sub : {"runtime", "state", "home", "config"}) {
        std::filesystem::create_directory(folder_ / sub);
    }

    pipewire_ = options.pipewire;
    if (options.pipewire) {
        start_pipewire(options);
    } else {
        start_pulseaudio(options);
    }

    // Comes after the start: if start_pulseaudio() throws, the destructor does not run, and these
    // variables have not been touched yet.
    if (options.export_server) {
        // PipeWire's own clients look for its socket in this folder; on
        // PulseAudio they find none there, as on a desktop without PipeWire.
        export_variable("PULSE_SERVER", address());
        export_variable("PIPEWIRE_RUNTIME_DIR", (folder_ / "runtime").string());
        unexport_variable("PIPEWIRE_REMOTE");
    }
}

void PulseServer::start_pulseaudio(const PulseServerOptions& options) {
    const auto script = folder_ / "server.pa";
    {
        // The inner scope closes the file, so the whole script is on disk before the daemon reads
        // it.
        std::ofstream file(script);
        // From here on a failing script line makes the daemon exit, so a bad extra line shows up
        // as an early exit in the wait loop below.
        file << ".fail\n";
        file << "load-module module-native-protocol-unix auth-anonymous=1 socket="
             << (folder_ / "native").string() << "\n";
        for (const auto& line : options.extra_script_lines) file << line << "\n";
    }

    // Staying in the foreground keeps the spawned pid that of the daemon itself, which waitpid and
    // stop() rely on. -n leaves out the default script, so only the one given with -F is loaded,
    // and an idle time of -1 keeps the daemon alive while no client is connected.
    const std::vector<std::string> argv = {
        "pulseaudio",
        "--daemonize=no",
        "-n",
        "-F",
        script.string(),
        "--exit-idle-time=-1",
        // Its device threads at real-time priority, whatever the machine's
        // daemon.conf says. The daemon puts its main thread back to ordinary
        // scheduling itself: clients' audio reaches the device threads over
        // shared memory, not through it.
        "--realtime=yes",
        "--high-priority=yes",
        "--log-level=info",
        "--log-target=file:" + log_.string(),
    };
    auto env = environment();
    // The address is for clients; the daemon is what they connect to and starts without it.
    std::erase_if(env, [](const std::string& e) { return e.starts_with("PULSE_SERVER="); });
    pid_ = spawn(argv, env, false).pid;

    // The steady clock keeps the timeout right even when the wall clock is set during the wait.
    const auto deadline = std::chrono::steady_clock::now() + options.ready_timeout;
    while (!accepts(folder_ / "native")) {
        int status = 0;
        // WNOHANG returns 0 while the daemon still runs. A match means it has ended and been
        // reaped, so its pid must not be used again. The log lies inside the folder and has to be
        // read before the folder goes, which is done by hand here since the destructor will not
        // run.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            const std::string log = log_text();
            std::filesystem::remove_all(folder_);
            throw std::runtime_error(fmt::format("pulseaudio exited with status {} before it was ready:\n{}",
                                                 exit_code(status), tail(log, 20)));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // Read before stop(), which deletes the log along with the folder.
            const std::string log = log_text();
            stop();
            throw std::runtime_error(fmt::format("pulseaudio was not ready within {} ms:\n{}",
                                                 options.ready_timeout.count(), tail(log, 20)));
        }
        std::this_thread::sleep_for(2ms);
    }
}

PulseServer::~PulseServer() { stop(); }

// An empty optional records that the variable was unset, which differs from one set to an empty
// text. Changing a name twice adds two entries; stop() restores them newest first, so the oldest
// value is the one that remains.
void PulseServer::remember_variable(const std::string& name) {
    const char* previous = std::getenv(name.c_str());
    exported_.emplace_back(name, previous != nullptr ? std::optional<std::string>(previous) : std::nullopt);
}

void PulseServer::export_variable(const std::string& name, const std::string& value) {
    remember_variable(name);
    setenv(name.c_str(), value.c_str(), 1);
}

void PulseServer::unexport_variable(const std::string& name) {
    remember_variable(name);
    unsetenv(name.c_str());
}

std::string PulseServer::address() const { return address_; }

// Copies this process's variables without the dropped ones, then adds the private values. Dropping
// first avoids two entries of the same name, where a lookup could find the old one.
// PIPEWIRE_RUNTIME_DIR is not added again; children get XDG_RUNTIME_DIR instead.
std::vector<std::string> PulseServer::environment() const {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (!dropped(*e)) env.emplace_back(*e);
    }
    env.push_back("PULSE_SERVER=" + address_);
    env.push_back("PULSE_RUNTIME_PATH=" + (folder_ / "runtime").string());
    env.push_back("PULSE_STATE_PATH=" + (folder_ / "state").string());
    env.push_back("HOME=" + (folder_ / "home").string());
    env.push_back("XDG_RUNTIME_DIR=" + (folder_ / "runtime").string());
    env.push_back("XDG_CONFIG_HOME=" + (folder_ / "config").string());
    return env;
}

std::string PulseServer::run(const std::vector<std::string>& argv) {
    if (argv.empty()) throw std::invalid_argument("run needs a program");
    const Spawned child = spawn(argv, environment(), true);
    // Both pipes are read before the wait: a child that fills a pipe nobody reads would block and
    // never exit.
    auto [out, err] = drain(child.out, child.err);
    int status = 0;
    while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    const int code = exit_code(status);
    // The error text is passed on only in the exception; after a success it is discarded.
    if (code != 0) {
        throw std::runtime_error(fmt::format("{} failed with status {}: {}", joined(argv), code, err));
    }
    return out;
}

// Does not wait, so a program that fails later is seen through Process::wait() and not as an
// exception here.
Process PulseServer::run_async(const std::vector<std::string>& argv) {
    if (argv.empty()) throw std::invalid_argument("run_async needs a program");
    return Process(spawn(argv, environment(), false, {}, detail::Scheduling::Realtime).pid);
}

Process PulseServer::play_tone(std::string_view sink) {
    // Raw audio has no header, so pacat's format, channel count and rate must repeat those given
    // to sox. The tone lasts 3600 s, and a gain of -20 dB puts its peak at 0.1 of full scale.
    return run_async(
        {"sh", "-c",
         "sox -q -n -r 48000 -c 1 -b 32 -e floating-point -t raw - synth 3600 sine 300 gain -20 | "
         "pacat --raw --format=float32le --channels=1 --rate=48000 --latency-msec=10 -d " +
             std::string(sink)});
}

int PulseServer::readers_of(std::string_view name) {
    // "pactl list short" rows: index, then the source's name or index.
    const auto column = [](const std::string& line) {
        std::istringstream row(line);
        std::string index, second;
        row >> index >> second;
        return std::pair{index, second};
    };
    // The rows of source-outputs name their source by index, so the name is looked up first. With
    // a source row "3 mic" and an output row "7 3", readers_of("mic") finds index "3" and counts
    // one. An unknown name gives 0, the same as a source without readers.
    std::string index;
    std::istringstream sources(pactl({"list", "short", "sources"}));
    for (std::string line; std::getline(sources, line);) {
        if (const auto [idx, source] = column(line); source == name) index = idx;
    }
    if (index.empty()) return 0;
    int count = 0;
    std::istringstream outputs(pactl({"list", "short", "source-outputs"}));
    for (std::string line; std::getline(outputs, line);) count += column(line).second == index;
    return count;
}

std::string PulseServer::pactl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
}

std::uint32_t PulseServer::load_module(std::string_view module, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"load-module", std::string(module)};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string out = pactl(argv);
    // from_chars does not skip blanks, hence the loop below, and it stops at the newline after the
    // digits: "23\n" gives 23. Empty output, other text and a number beyond 32 bits all end in the
    // exception.
    std::uint32_t index = 0;
    const auto* begin = out.data();
    const auto* end = out.data() + out.size();
    while (begin != end && (*begin == ' ' || *begin == '\n')) ++begin;
    if (std::from_chars(begin, end, index).ec != std::errc{}) {
        throw std::runtime_error(fmt::format("pactl load-module {} gave no module index: {}", module, out));
    }
    return index;
}

std::uint32_t PulseServer::load_null_sink(const NullSinkOptions& o) {
    std::vector<std::string> args = {
        "sink_name=" + o.name,
        fmt::format("rate={}", o.rate),
        fmt::format("channels={}", o.channels),
        "format=" + o.format,
    };
    if (!o.description.empty()) args.push_back(property_arg("sink_properties", o.description));
    return load_module("module-null-sink", args);
}

std::uint32_t PulseServer::load_remap_source(const RemapSourceOptions& o) {
    // A zero or an empty text leaves the argument out, so the module chooses that value itself.
    std::vector<std::string> args = {"source_name=" + o.name, "master=" + o.master};
    if (o.channels != 0) args.push_back(fmt::format("channels={}", o.channels));
    if (o.rate != 0) args.push_back(fmt::format("rate={}", o.rate));
    if (!o.format.empty()) args.push_back("format=" + o.format);
    if (!o.description.empty()) args.push_back(property_arg("source_properties", o.description));
    return load_module("module-remap-source", args);
}

// Takes the index that load_module() returned.
void PulseServer::unload_module(std::uint32_t index) { pactl({"unload-module", std::to_string(index)}); }

void PulseServer::set_default_sink(std::string_view name) { pactl({"set-default-sink", std::string(name)}); }

void PulseServer::set_default_source(std::string_view name) {
    pactl({"set-default-source", std::string(name)});
}

// A log that does not exist yet gives an empty text.
std::string PulseServer::log_text() const {
    std::ifstream file(log_);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The order matters: the daemon and its helpers end before the folder they use is removed, helpers
// in reverse order of their start. Each part is cleared once handled, so the destructor finds
// nothing left after an explicit stop().
void PulseServer::stop() {
    if (pid_ > 0) {
        terminate(pid_);
        pid_ = -1;
    }
    while (!helper_pids_.empty()) {
        terminate(helper_pids_.back());
        helper_pids_.pop_back();
    }
    while (!exported_.empty()) {
        // These are references into the last entry, so it may be popped only after the variable is
        // restored.
        const auto& [name, previous] = exported_.back();
        if (previous) {
            setenv(name.c_str(), previous->c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
        exported_.pop_back();
    }
    if (!folder_.empty()) {
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
        folder_.clear();
    }
}

}  // namespace audio_io::testing
