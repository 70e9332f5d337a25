// Discovery between two "computers": network namespaces on a bridge that the
// test makes itself (it needs root; without it the tests skip). The browser
// and, as an independent reader, avahi-browse find the announced room.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "../support/netns.hpp"
#include "room/discovery.hpp"

namespace room::discovery {
namespace {

using namespace std::chrono_literals;
using test::BridgedPair;

// Announces a room from one network namespace and reads it back from the other, so the multicast
// traffic really crosses a bridge. announce and browse_in_b run their bodies inside a chosen
// namespace and carry results out through captured locals, because an ASSERT inside such a lambda
// leaves just the lambda. The tests keep the announcer alive while they browse and then stop it by
// move; some browse again afterwards to see that the room is gone. The avahi fixture adds a daemon
// in namespace b on top of the same pair.
const RoomAdvert kAdvert{"Lab.2 Room", 0x00C0FFEE, 47600, 2, 1, 0};

class DiscoveryAcrossNamespaces : public testing::Test {
protected:
    // GTEST_SKIP returns from SetUp and gtest then leaves out the test body, so a test that runs
    // may use pair_ without checking it.
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "network namespaces need root; discovery across machines not tested";
        // Built after the root check, so an unprivileged run never tries to make namespaces.
        pair_.emplace();
        if (!pair_->ok())
            GTEST_SKIP() << "could not make network namespaces with a bridge (ip netns, veth, bridge)";
    }

    // Gives nullopt when the start fails, with the failure already recorded, so callers must
    // ASSERT the result before using it. `in_a` picks both the namespace and the matching address.
    std::optional<Announcer> announce(const RoomAdvert& advert = kAdvert, bool in_a = true) {
        std::optional<Announcer> announcer;
        BridgedPair::inside(in_a ? pair_->a() : pair_->b(), [&] {
            const char* address = in_a ? BridgedPair::kAddressA : BridgedPair::kAddressB;
            // Both sides announce the same host name, so two announcers at once contend for it as
            // well as for the room name; the two-room test depends on this.
            auto started = Announcer::start(advert, "lab-pc.local.", {*IpAddress::parse(address)});
            if (started)
                announcer.emplace(std::move(*started));
            else
                ADD_FAILURE() << started.error().message();
        });
        return announcer;
    }

    // If the browser can't start, the ASSERT leaves the lambda and an empty list comes back. A
    // test that expects an empty list still fails then, because the failure is recorded.
    std::vector<FoundRoom> browse_in_b(std::chrono::milliseconds duration) {
        std::vector<FoundRoom> found;
        BridgedPair::inside(pair_->b(), [&] {
            auto browser = Browser::start();
            ASSERT_TRUE(browser) << browser.error().message();
            found = browser->collect(duration);
            Browser::stop(std::move(*browser));
        });
        return found;
    }

    // Optional because making it needs root; it stays empty when SetUp skips early.
    std::optional<BridgedPair> pair_;
};

TEST_F(DiscoveryAcrossNamespaces, TheBrowserListsTheRoomWithinTwoSecondsAndNotAfterStop) {
    auto announcer = announce();
    ASSERT_TRUE(announcer);
    // The dot in the room's name stands unescaped here, which is why the browser below reads the
    // name as ending at "Lab".
    EXPECT_EQ(announcer->full_name(), "Lab.2 Room._vlmx-room._udp.local.");
    const auto found = browse_in_b(2000ms);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].advert.name, "Lab") << "the instance name ends at its first dot";
    EXPECT_EQ(found[0].advert.room_id, kAdvert.room_id);
    EXPECT_EQ(found[0].advert.port, 47600);
    EXPECT_EQ(found[0].advert.mode, 2);
    ASSERT_EQ(found[0].addresses.size(), 1u);
    EXPECT_EQ(found[0].addresses[0].to_string(), BridgedPair::kAddressA);

    // Stopping has a time limit of its own. The browse after it starts a new Browser, so it asks
    // the network again instead of reusing the first list.
    const auto before = std::chrono::steady_clock::now();
    Announcer::stop(std::move(*announcer));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1500ms);
    EXPECT_TRUE(browse_in_b(2000ms).empty());
}

TEST_F(DiscoveryAcrossNamespaces, NothingAnnouncedGivesAnEmptyListAfterTheDuration) {
    // The time is taken around the whole helper and has just a lower bound: collect must wait out
    // its duration even when nothing answers.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(browse_in_b(500ms).empty());
    EXPECT_GE(std::chrono::steady_clock::now() - before, 500ms);
}

TEST_F(DiscoveryAcrossNamespaces, TwoRoomsOfOneNameAreBothListedAfterTheSecondIsRenamed) {
    auto first = announce({"Lab", 1, 47600, 1, 1, 0});
    ASSERT_TRUE(first);
    // The first room must own its names before the second asks for them; started together, either
    // of the two could be the one renamed.
    std::this_thread::sleep_for(1500ms);  // probed and announced
    auto second = announce({"Lab", 2, 47601, 1, 1, 0}, false);
    ASSERT_TRUE(second);
    // Longer than the other browses, since the second room has just started and must meet the
    // conflict, take a new name and announce it within this time.
    auto found = browse_in_b(4000ms);
    ASSERT_EQ(found.size(), 2u);
    // Answers come in no fixed order; sorting by room id puts the first room (1) at index 0 and
    // the renamed one (2) at index 1.
    std::sort(found.begin(), found.end(),
              [](auto& x, auto& y) { return x.advert.room_id < y.advert.room_id; });
    EXPECT_EQ(found[0].advert.name, "Lab");
    EXPECT_EQ(found[1].advert.name, "Lab (2)");
    ASSERT_EQ(found[0].addresses.size(), 1u);
    ASSERT_EQ(found[1].addresses.size(), 1u);
    EXPECT_EQ(found[0].addresses[0].to_string(), BridgedPair::kAddressA);
    EXPECT_EQ(found[1].addresses[0].to_string(), BridgedPair::kAddressB) << "the host name was renamed too";
    EXPECT_EQ(second->published_name(), "Lab (2)._vlmx-room._udp.local.");
    EXPECT_EQ(first->published_name(), "Lab._vlmx-room._udp.local.");
    Announcer::stop(std::move(*second));
    Announcer::stop(std::move(*first));
}

TEST(DiscoveryOverIpv6, ARoomOnAnIpv6OnlyNetworkIsListedWithItsAddress) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "network namespaces need root; discovery across machines not tested";
    // Makes its own pair instead of using the fixture, whose SetUp builds the default one.
    BridgedPair pair(true);
    if (!pair.ok()) GTEST_SKIP() << "could not make IPv6-only network namespaces with a bridge";
    std::optional<Announcer> announcer;
    BridgedPair::inside(pair.a(), [&] {
        auto started =
            Announcer::start(kAdvert, "lab-pc.local.", {*IpAddress::parse(BridgedPair::kAddressA6)});
        ASSERT_TRUE(started) << started.error().message();
        announcer.emplace(std::move(*started));
    });
    // The ASSERT inside the lambda ended just the lambda, so the test has to stop here itself if
    // nothing was started.
    ASSERT_TRUE(announcer);
    std::vector<FoundRoom> found;
    BridgedPair::inside(pair.b(), [&] {
        auto browser = Browser::start();
        ASSERT_TRUE(browser) << browser.error().message();
        found = browser->collect(2000ms);
    });
    ASSERT_EQ(found.size(), 1u);
    ASSERT_EQ(found[0].addresses.size(), 1u);
    EXPECT_EQ(found[0].addresses[0].to_string(), BridgedPair::kAddressA6);
    Announcer::stop(std::move(*announcer));
}

// avahi-daemon in namespace b, beside our own browser's port 5353, on a
// private message bus of the test's own.
class AvahiBeside : public DiscoveryAcrossNamespaces {
protected:
    void SetUp() override {
        DiscoveryAcrossNamespaces::SetUp();
        // A skip in the base SetUp returns from that function alone; without this check the code
        // below would go on with a pair that is missing or unusable.
        if (IsSkipped()) return;
        if (!test::sh("command -v avahi-daemon && command -v avahi-browse && command -v dbus-daemon"))
            GTEST_SKIP() << "avahi-daemon, avahi-utils or dbus-daemon is not installed";
        // mkdtemp writes the final name into its argument, so this has to be a writable array.
        char dir_template[] = "/tmp/vlmx-avahi-XXXXXX";
        dir_ = ::mkdtemp(dir_template);
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the daemon reads it. The same holds for avahi.conf.
        std::ofstream(dir_ / "bus.conf") << fmt::format(
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\" "
            "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><listen>unix:path={}/bus</listen><auth>EXTERNAL</auth>"
            "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
            "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow "
            "receive_sender=\"*\"/></policy></busconfig>\n",
            dir_.string());
        std::ofstream(dir_ / "avahi.conf") << fmt::format(
            "[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces={}\nenable-dbus=yes\n"
            "[wide-area]\nenable-wide-area=no\n[publish]\ndisable-publishing=yes\n",
            BridgedPair::kInterface);
        // Given to avahi-daemon and to avahi-browse alike, so that both meet on the private bus.
        bus_env_ = "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (dir_ / "bus").string();
        // The bus runs outside namespace b, yet avahi-daemon inside it can connect: a Unix socket
        // with a file path is not separated by network namespaces.
        bus_.emplace(std::vector<std::string>{"dbus-daemon", "--nofork",
                                              "--config-file=" + (dir_ / "bus.conf").string()});
        ASSERT_TRUE(test::eventually_file(dir_ / "bus")) << "the private message bus did not start";
        // Its own /run, so that it never meets the machine's avahi-daemon's pid file.
        avahi_.emplace(
            std::vector<std::string>{
                "ip", "netns", "exec", pair_->b(), "unshare", "--mount", "--propagation", "private", "sh",
                "-c",
                "mount -t tmpfs tmpfs /run && exec avahi-daemon --no-drop-root --no-chroot "
                "--no-rlimits --no-proc-title -f " +
                    (dir_ / "avahi.conf").string()},
            std::vector<std::string>{bus_env_});
    }
    // Runs after a skipped SetUp too, hence the test for an empty dir_. The daemon that uses the
    // bus goes before the bus, and the directory with the socket goes last.
    void TearDown() override {
        avahi_.reset();
        bus_.reset();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    // avahi-browse's resolved lines naming our room, retried while the daemon starts.
    std::string avahi_sees(bool want, std::chrono::milliseconds limit) {
        // `want` says which outcome ends the wait: true for the room being listed, false for it
        // being gone. At the limit the last lines are returned as they are, so the caller checks
        // the text. One run is made even if the limit is short.
        const auto until = std::chrono::steady_clock::now() + limit;
        std::string lines;
        do {
            lines.clear();
            const auto out = test::run({"avahi-browse", "-rpt", "_vlmx-room._udp"}, 5000ms, {bus_env_});
            std::istringstream in(out.value_or(""));
            for (std::string line; std::getline(in, line);)
                if (line.starts_with("=") && line.find("\"rid=00c0ffee\"") != std::string::npos)
                    lines += line + "\n";
            // A run that failed also yields no lines; requiring `out` keeps it from passing for a
            // withdrawn room.
            if (out && lines.empty() != want) return lines;
            std::this_thread::sleep_for(200ms);
        } while (std::chrono::steady_clock::now() < until);
        return lines;
    }

    std::filesystem::path dir_;
    std::string bus_env_;
    std::optional<test::Daemon> bus_, avahi_;
};

TEST_F(AvahiBeside, AvahiBrowseSeesTheAnnouncementAndOurBrowserStillWorks) {
    auto announcer = announce();
    ASSERT_TRUE(announcer);
    const std::string lines = avahi_sees(true, 10000ms);
    EXPECT_NE(lines.find(BridgedPair::kAddressA), std::string::npos) << lines;
    EXPECT_NE(lines.find(";47600;"), std::string::npos) << lines;
    // avahi-browse keeps the whole name and escapes it: the dot becomes \. and the space \032, its
    // decimal code.
    EXPECT_NE(lines.find(R"(;Lab\.2\032Room;_vlmx-room._udp;local;lab-pc.local;)"), std::string::npos)
        << lines;
    EXPECT_NE(lines.find("\"mode=2\""), std::string::npos) << lines;
    EXPECT_EQ(browse_in_b(2000ms).size(), 1u) << "port 5353 is shared with avahi-daemon";
    Announcer::stop(std::move(*announcer));
    EXPECT_EQ(avahi_sees(false, 5000ms), "") << "the goodbye withdrew it";
}

}  // namespace
}  // namespace room::discovery
