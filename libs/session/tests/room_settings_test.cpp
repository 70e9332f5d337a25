/*
 * Checks the room part of the settings: validate reports a broken rule as text, and clamp rewrites
 * stored values into ones that fit. The record tests set a field, read validate's verdict and then
 * call clamp; the order matters, because clamp overwrites the value being judged. The address and
 * device helpers are called directly, with no record involved.
 */
#include "session/room_settings.hpp"

#include <gtest/gtest.h>

using namespace session::room_settings;

TEST(RoomSettings, DisplayNameRules) {
    RoomSettings r;
    r.display_name = std::string(45, 'a');
    EXPECT_EQ(r.validate().error(), "room.displayName must be at most 40 characters (got 45)");
    r.clamp();
    EXPECT_EQ(r.display_name, std::string(40, 'a'));

    // The tab is dropped, not turned into a space, and the outer spaces are trimmed: ten stored
    // characters become the five of "AnnaK".
    r.display_name = "  Anna\tK  ";
    EXPECT_EQ(r.validate().error(), "room.displayName must not contain control characters");
    r.clamp();
    EXPECT_EQ(r.display_name, "AnnaK");

    r.display_name = std::string(40, 'b') + " ";
    EXPECT_FALSE(r.validate().has_value());  // 41 characters as stored
    r.clamp();
    EXPECT_EQ(r.display_name, std::string(40, 'b'));

    // 42 characters: the cut to 40 keeps 39 letters and the space, so clamp has to trim after
    // cutting, not just before.
    r.display_name = std::string(39, 'c') + " \u00e9\u00e9";  // the cut leaves a space at the end
    r.clamp();
    EXPECT_EQ(r.display_name, std::string(39, 'c'));

    EXPECT_TRUE(validate_display_name("").has_value());
    // Length counts characters, not bytes: in UTF-8 the accented letter takes two bytes, yet the
    // text says 41 and not 42.
    EXPECT_EQ(validate_display_name(std::string(40, 'x') + "\u00e9").error(),
              "room.displayName must be at most 40 characters (got 41)");
}

struct HostCase {
    const char* stored;
    std::optional<std::string> clamped;
    const char* error;  // nullptr when validate passes
};
class LastHostAddress : public testing::TestWithParam<HostCase> {};
TEST_P(LastHostAddress, ClampsToCanonicalLanAddressesOnly) {
    RoomSettings r;
    r.last_host_address = GetParam().stored;
    auto checked = r.validate();
    if (GetParam().error) {
        // Stops here if validate passed, since error() may be read only when there is no value.
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error(), GetParam().error);
    } else {
        EXPECT_TRUE(checked.has_value()) << checked.error();
    }
    r.clamp();
    EXPECT_EQ(r.last_host_address, GetParam().clamped);
    EXPECT_TRUE(r.validate().has_value());
}
// Validate accepts an address that is merely untidy, and clamp then rewrites it: [FE80:0:0::1%3]:9
// comes out in lower case, with its zeros shortened and its zone kept. An IPv4 address mapped into
// IPv6 is refused even when the inner one is private, and port 70000 fails as a matter of form
// because ports end at 65535.
INSTANTIATE_TEST_SUITE_P(
    Addresses, LastHostAddress,
    testing::Values(
        HostCase{" 192.168.1.20:47600 ", "192.168.1.20:47600", nullptr},
        HostCase{"8.8.8.8:47600", std::nullopt,
                 "room.lastHostAddress must be an address on your local network (private, link-local or "
                 "loopback), "
                 "not a public one"},
        HostCase{"192.168.1.20", std::nullopt,
                 "room.lastHostAddress must look like 192.168.1.20:47600 (an address and a port), not "
                 "\"192.168.1.20\""},
        HostCase{"[fe80::1]:47600", "[fe80::1]:47600", nullptr},
        HostCase{"[FE80:0:0::1%3]:9", "[fe80::1%3]:9", nullptr},
        HostCase{"[fd00::5]:1", "[fd00::5]:1", nullptr},
        HostCase{"[2001:db8::1]:47600", std::nullopt,
                 "room.lastHostAddress must be an address on your local network (private, link-local or "
                 "loopback), "
                 "not a public one"},
        HostCase{"[::ffff:192.168.1.2]:47600", std::nullopt,
                 "room.lastHostAddress must be an address on your local network (private, link-local or "
                 "loopback), "
                 "not a public one"},
        HostCase{"10.0.0.1:70000", std::nullopt,
                 "room.lastHostAddress must look like 192.168.1.20:47600 (an address and a port), not "
                 "\"10.0.0.1:70000\""}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(RoomSettings, SpeakerDeviceAndSampleRate) {
    RoomSettings r;
    r.speaker_device = "   ";
    EXPECT_EQ(r.validate().error(), "room.speakerDevice must not be empty (use null for none)");
    r.clamp();
    EXPECT_EQ(r.speaker_device, std::nullopt);
    r.speaker_device = " Desk Speakers ";
    r.clamp();
    EXPECT_EQ(r.speaker_device, "Desk Speakers");

    struct Rate {
        std::uint32_t in, out;
    };
    // Clamp picks the nearest allowed rate and the lower one on a tie: 24000 lies 8000 from both
    // 16000 and 32000 and becomes 16000, while 24001 becomes 32000.
    for (const auto& c : {Rate{44100, 48000}, Rate{24000, 16000}, Rate{24001, 32000}, Rate{40000, 32000},
                          Rate{40001, 48000}, Rate{0, 16000}, Rate{32000, 32000}}) {
        RoomSettings s;
        s.sample_rate_hz = c.in;
        // A rate is valid exactly when clamp has nothing to change, so one table serves both
        // checks.
        EXPECT_EQ(s.validate().has_value(), c.in == c.out) << c.in;
        s.clamp();
        EXPECT_EQ(s.sample_rate_hz, c.out) << c.in;
    }
    RoomSettings bad;
    bad.sample_rate_hz = 44100;
    EXPECT_EQ(bad.validate().error(), "room.sampleRateHz must be 16000, 32000 or 48000 (got 44100)");
}

TEST(LanAddress, Ranges) {
    struct Case {
        const char* ip;
        bool lan;
    };
    for (const auto& c :
         {Case{"10.1.2.3", true}, Case{"172.16.0.1", true}, Case{"172.31.255.255", true},
          Case{"172.32.0.1", false}, Case{"192.168.0.1", true}, Case{"169.254.9.9", true},
          Case{"127.0.0.1", true}, Case{"0.0.0.0", false}, Case{"224.0.0.251", false}, Case{"8.8.8.8", false},
          Case{"fe80::1", true}, Case{"febf::1", true}, Case{"fec0::1", false}, Case{"fc00::1", true},
          Case{"fdff::1", true}, Case{"::1", true}, Case{"::", false}, Case{"::ffff:10.0.0.1", false},
          Case{"ff02::fb", false}}) {
        auto ip = parse_ip(c.ip);
        ASSERT_TRUE(ip) << c.ip;
        EXPECT_EQ(is_lan_address(*ip), c.lan) << c.ip;
    }
}

// Unlike last_host_address, which is refused without a port, this parser fills in 47600. It also
// takes a bare IPv6 address, and to_string adds the brackets that keep the port apart. The second
// argument becomes the subject of the error text.
TEST(ParseHostAddress, AddsTheDefaultPortAndChecksTheNetwork) {
    EXPECT_EQ(parse_host_address("10.0.0.5", "The host address")->to_string(), "10.0.0.5:47600");
    EXPECT_EQ(parse_host_address(" fe80::2 ", "x")->to_string(), "[fe80::2]:47600");
    EXPECT_EQ(parse_host_address("[fe80::2]:5000", "x")->to_string(), "[fe80::2]:5000");
    EXPECT_EQ(
        parse_host_address("10.0.0.5:abc", "The host address").error(),
        "The host address must look like 192.168.1.20:47600 (an address and a port), not \"10.0.0.5:abc\"");
    EXPECT_EQ(
        parse_host_address("203.0.113.7:47600", "The host address").error(),
        "The host address must be an address on your local network (private, link-local or loopback), not a "
        "public one");
}

// The name may stand anywhere in the device text, not only at its start.
TEST(OwnVirtualDevice, AnyLetterCase) {
    EXPECT_TRUE(is_own_virtual_device("Vellumix Microphone"));
    EXPECT_TRUE(is_own_virtual_device("monitor of VELLUMIX output"));
    EXPECT_FALSE(is_own_virtual_device("Built-in Audio Analog Stereo"));
}

TEST(DetectLanIp, NeverLoopbackNeverPublic) {
    // Without a route the answer is none; with one it is a local-network address.
    if (auto ip = detect_lan_ip()) {
        EXPECT_TRUE(is_lan_address(*ip));
        // is_lan_address accepts loopback, so that needs its own check; rfind from position 0
        // returns 0 only when the text starts with "127.".
        EXPECT_NE(ip_to_string(*ip).rfind("127.", 0), 0u);
    }
}
