// This computer's local-network address, found inside private network
// namespaces with and without a way out. Needs root and the ip tool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "session/room_settings.hpp"
#include "sound_library/testing/fixtures.hpp"

namespace {

using namespace session::room_settings;
using sound_library::testing::run_quiet;

// A named network namespace with loopback up and a veth pair inside it,
// removed again at the end.
class Namespace {
public:
    // The && chain stops at the first command that fails, so made_ is true only when the namespace
    // exists and loopback and both veth ends are up. Both ends are raised because a veth interface
    // has carrier only while its peer is up too.
    explicit Namespace(std::string name) : name_(std::move(name)) {
        made_ = run_quiet({"ip", "netns", "add", name_}) == 0 && ip({"link", "set", "lo", "up"}) &&
                ip({"link", "add", "va", "type", "veth", "peer", "name", "vb"}) &&
                ip({"link", "set", "va", "up"}) && ip({"link", "set", "vb", "up"});
    }
    // Also runs after a setup that stopped halfway, so a namespace that was added but not
    // configured is still removed. The veth pair and the routes inside go with it.
    ~Namespace() { run_quiet({"ip", "netns", "del", name_}); }

    bool made() const { return made_; }
    // Callers pass only the tail of the command: {"link", "set", "lo", "up"} runs as ip -n <name_>
    // link set lo up. True means exit status 0.
    bool ip(std::vector<std::string> args) const {
        args.insert(args.begin(), {"ip", "-n", name_});
        return run_quiet(std::move(args)) == 0;
    }

    // detect_lan_ip on a thread that has entered the namespace.
    std::optional<std::optional<IpAddress>> detect() const {
        // The outer optional stays empty when the namespace could not be entered; an empty inner
        // one means detect_lan_ip ran and found no address.
        std::optional<std::optional<IpAddress>> result;
        // setns moves only the calling thread, so a short-lived thread keeps the test process in
        // its own network namespace. The join comes before result is read, which makes the capture
        // by reference valid.
        std::thread([&] {
            const int fd = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return;
            // CLONE_NEWNET makes the call fail if the descriptor is not a network namespace. Once
            // entered, the thread stays inside without the descriptor, so it can be closed before
            // detection.
            const bool entered = setns(fd, CLONE_NEWNET) == 0;
            close(fd);
            if (entered) result = detect_lan_ip();
        }).join();
        return result;
    }

private:
    std::string name_;
    bool made_ = false;
};

struct NetCase {
    const char* name;
    std::vector<std::vector<std::string>> setup;  // ip commands inside the namespace
    std::optional<std::string> want;
};

class DetectLanIp : public testing::TestWithParam<NetCase> {};

TEST_P(DetectLanIp, AnswersFromTheRouteOut) {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    // The process id and the case name keep parallel runs and the cases of one run from using the
    // same namespace name.
    Namespace ns("vlmx-lan-" + std::to_string(getpid()) + "-" + GetParam().name);
    if (!ns.made()) GTEST_SKIP() << "cannot make a network namespace here";
    // Order matters: a default route through a gateway is accepted only once an address has made
    // that gateway's subnet reachable.
    for (const auto& command : GetParam().setup) ASSERT_TRUE(ns.ip(command)) << command.front();
    const auto found = ns.detect();
    ASSERT_TRUE(found.has_value()) << "cannot enter the namespace";
    if (GetParam().want) {
        ASSERT_TRUE(found->has_value());
        EXPECT_EQ(ip_to_string(**found), *GetParam().want);
    } else {
        // The streamed text is evaluated only when the expectation fails, which is when found
        // holds an address to dereference.
        EXPECT_FALSE(found->has_value()) << ip_to_string(**found);
    }
}

INSTANTIATE_TEST_SUITE_P(Routes, DetectLanIp,
                         testing::Values(NetCase{"loopback_only", {}, std::nullopt},
                                         NetCase{"private_without_default_route",
                                                 {{"addr", "add", "192.168.77.2/24", "dev", "va"}},
                                                 std::nullopt},
                                         NetCase{"private_with_default_route",
                                                 {{"addr", "add", "192.168.77.2/24", "dev", "va"},
                                                  {"route", "add", "default", "via", "192.168.77.1"}},
                                                 "192.168.77.2"},
                                         NetCase{"ten_net",
                                                 {{"addr", "add", "10.20.30.40/8", "dev", "va"},
                                                  {"route", "add", "default", "via", "10.0.0.1"}},
                                                 "10.20.30.40"},
                                         NetCase{"link_local",
                                                 {{"addr", "add", "169.254.10.20/16", "dev", "va"},
                                                  {"route", "add", "default", "via", "169.254.0.1"}},
                                                 "169.254.10.20"},
                                         NetCase{"public_with_default_route",
                                                 {{"addr", "add", "203.0.113.5/24", "dev", "va"},
                                                  {"route", "add", "default", "via", "203.0.113.1"}},
                                                 std::nullopt},
                                         NetCase{
                                             "loopback_source",
                                             {{"route", "add", "default", "dev", "lo", "src", "127.0.0.1"}},
                                             std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
