// The room link binds only specific local-network addresses, and a member
// refuses a host it could not reach on Linux.
#include <gtest/gtest.h>

#include "room/endpoint.hpp"
#include "room/link.hpp"

namespace room::link {
namespace {

struct BindCase {
    const char* address;
    const char* error;  // a part of the error text; nullptr: binds
};
class Binding : public testing::TestWithParam<BindCase> {};

TEST_P(Binding, RefusesPublicUnspecifiedAndUnscopedAddresses) {
    const auto& c = GetParam();
    const auto link = UdpLink::bind(*secret::SocketAddress::parse(c.address));
    if (!c.error) {
        ASSERT_TRUE(link) << link.error().message();
        // Port 0 asks the system for a free port, so the address read back cannot still end in
        // ":0".
        EXPECT_NE(link->local_address().to_string(), c.address) << "the chosen port is read back";
        EXPECT_EQ(link->stats().packets_sent, 0u);
        return;
    }
    ASSERT_FALSE(link);
    EXPECT_NE(link.error().message().find(c.error), std::string::npos) << link.error().message();
}

// Compared as a part of the error text, so rewording that message in the library means changing it
// here too.
constexpr const char* kNotLocal =
    "a room binds a specific local-network address, never a public or unspecified one";

// The fe80 case expects a different error from the others: a link-local address is local, but it
// is ambiguous without an interface. Tests are named by index because addresses contain characters
// that GoogleTest does not allow in names.
INSTANTIATE_TEST_SUITE_P(
    Addresses, Binding,
    testing::Values(BindCase{"127.0.0.1:0", nullptr}, BindCase{"8.8.8.8:47600", kNotLocal},
                    BindCase{"0.0.0.0:47600", kNotLocal}, BindCase{"[::]:47600", kNotLocal},
                    BindCase{"[2001:db8::1]:47600", kNotLocal},
                    BindCase{"[fe80::1]:47600", "add \"%interface\", as in [fe80::1%eth0]:47600"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(LocalNetwork, CoversThePrivateRangesOnly) {
    for (const char* yes : {"10.1.2.3:1", "172.31.0.1:1", "192.168.1.20:1", "127.0.0.9:1", "169.254.3.4:1",
                            "[fe80::1%1]:1", "[fd00::1]:1", "[::1]:1"})
        EXPECT_TRUE(is_local_network(*secret::SocketAddress::parse(yes))) << yes;
    for (const char* no : {"172.32.0.1:1", "8.8.8.8:1", "[2001:db8::1]:1", "192.169.0.1:1"})
        EXPECT_FALSE(is_local_network(*secret::SocketAddress::parse(no))) << no;
}

// Only the host address changes between the calls, so the differing results come from it alone.
TEST(MemberEndpoint, RefusesAHostOffTheLocalNetworkOrWithoutItsInterface) {
    const auto make = [](const char* host) {
        return endpoint::MemberEndpoint::create(nullptr, {}, 1, *secret::SocketAddress::parse(host),
                                                std::nullopt, "Ann");
    };
    const auto public_host = make("8.8.8.8:47600");
    ASSERT_FALSE(public_host);
    EXPECT_EQ(public_host.error().message(),
              "invalid configuration: the host address is not on the local network");
    const auto unscoped = make("[fe80::1]:47600");
    ASSERT_FALSE(unscoped);
    EXPECT_NE(unscoped.error().message().find("%interface"), std::string::npos);
    // "lo" is the loopback interface on Linux, so the name resolves there without a network card.
    EXPECT_TRUE(make("[fe80::1%lo]:47600")) << "an interface by name is understood";
}

}  // namespace
}  // namespace room::link
