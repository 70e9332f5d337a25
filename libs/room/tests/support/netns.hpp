// Test support for discovery across machines: network namespaces made by the
// test (two "computers" on a bridge), code run inside one of them, and child
// processes that die with the test. Names carry the test's process id, so
// parallel runs never collide, and leftovers of a crashed run are removed.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sched.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace room::test {

// Runs a program to its end (killed after `limit`); its standard output, or nothing when it failed to run.
inline std::optional<std::string> run(const std::vector<std::string>& argv,
                                      std::chrono::milliseconds limit = std::chrono::milliseconds(10000),
                                      const std::vector<std::string>& extra_env = {}) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(out[1], 1);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        for (const auto& e : extra_env) ::putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    const auto until = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return text;
}

// Waits up to 5 s for a path to appear.
inline bool eventually_file(const std::filesystem::path& path) {
    for (int i = 0; i < 500; ++i) {
        if (std::filesystem::exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

inline bool sh(const std::string& command) {
    return run({"sh", "-c", command + " >/dev/null 2>&1"}).has_value();
}

// A long-running child process, killed (with its group) when this goes away.
class Daemon {
public:
    Daemon(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {}) {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0), ::dup2(null, 1), ::dup2(null, 2);
            for (const auto& e : extra_env) ::putenv(const_cast<char*>(e.c_str()));
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
    }
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;
    ~Daemon() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    pid_t pid_ = -1;
};

// Two namespaces, "a" (10.77.0.1) and "b" (10.77.0.2), joined by a bridge
// in a third, each with a multicast route. Removed in the destructor.
class BridgedPair {
public:
    static constexpr const char* kAddressA = "10.77.0.1";
    static constexpr const char* kAddressB = "10.77.0.2";
    static constexpr const char* kInterface = "vx0";  // in each namespace

    static constexpr const char* kAddressA6 = "fd77::1";
    static constexpr const char* kAddressB6 = "fd77::2";

    // ipv6_only: the two get fd77::1 and fd77::2 (and their link-local
    // addresses) instead of any IPv4 address.
    explicit BridgedPair(bool ipv6_only = false) : ipv6_only_(ipv6_only) {
        remove_leftovers();
        static int counter = 0;
        const std::string base = fmt::format("vlmxt-{}-{}", ::getpid(), counter++);
        a_ = base + "-a", b_ = base + "-b", bridge_ = base + "-br";
        ok_ = sh(fmt::format("ip netns add {0} && ip netns add {1} && ip netns add {2}", a_, b_, bridge_)) &&
              sh(fmt::format("ip -n {} link add br0 type bridge && ip -n {} link set br0 up", bridge_,
                             bridge_)) &&
              join(a_, "p0", ipv6_only ? kAddressA6 : kAddressA) &&
              join(b_, "p1", ipv6_only ? kAddressB6 : kAddressB) && settled(a_) && settled(b_);
    }
    ~BridgedPair() {
        for (const auto& ns : {a_, b_, bridge_})
            if (!ns.empty()) sh("ip netns del " + ns);
    }
    BridgedPair(const BridgedPair&) = delete;
    BridgedPair& operator=(const BridgedPair&) = delete;

    bool ok() const { return ok_; }
    const std::string& a() const { return a_; }
    const std::string& b() const { return b_; }

    // Runs f on a thread inside the namespace; threads f starts stay there.
    template <typename F>
    static bool inside(const std::string& ns, F f) {
        bool entered = false;
        std::thread t([&] {
            const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
            entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
            if (fd >= 0) ::close(fd);
            if (entered) f();
        });
        t.join();
        return entered;
    }

private:
    bool join(const std::string& ns, const std::string& port, const char* address) {
        return sh(fmt::format("ip -n {0} link add {1} type veth peer name {2} netns {3}", bridge_, port,
                              kInterface, ns)) &&
               sh(fmt::format("ip -n {0} link set {1} master br0 up", bridge_, port)) &&
               (ipv6_only_
                    ? sh(fmt::format("ip netns exec {0} sysctl -qw net.ipv6.conf.{1}.accept_dad=0 && "
                                     "ip -n {0} link set lo up && ip -n {0} addr add {2}/64 dev {1} nodad && "
                                     "ip -n {0} link set {1} up",
                                     ns, kInterface, address))
                    : sh(fmt::format("ip -n {0} link set lo up && ip -n {0} addr add {1}/24 dev {2} && "
                                     "ip -n {0} link set {2} up && ip -n {0} route add 224.0.0.0/4 dev {2}",
                                     ns, address, kInterface)));
    }

    // Waits up to 3 s until no IPv6 address of the namespace is still tentative.
    bool settled(const std::string& ns) const {
        if (!ipv6_only_) return true;
        for (int i = 0; i < 300; ++i) {
            const auto out = run({"ip", "-n", ns, "-6", "addr", "show", "tentative"});
            if (out && out->empty()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Namespaces of test runs whose process is gone.
    static void remove_leftovers() {
        const auto list = run({"ip", "netns", "list"});
        if (!list) return;
        std::istringstream lines(*list);
        for (std::string line; std::getline(lines, line);) {
            const std::string name = line.substr(0, line.find(' '));
            int pid = 0;
            if (std::sscanf(name.c_str(), "vlmxt-%d-", &pid) == 1 && pid > 0 && ::kill(pid, 0) != 0 &&
                errno == ESRCH)
                sh("ip netns del " + name);
        }
    }

    bool ipv6_only_ = false;
    std::string a_, b_, bridge_;
    bool ok_ = false;
};

}  // namespace room::test
