// Join targets and the room part of the engine configuration.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "session/engine_glue.hpp"
#include "session/join_target.hpp"

namespace {

using namespace session::room_settings;
using audio_engine::room::role::Host;
using audio_engine::room::role::Member;
using room::secret::Fingerprint;
using room::secret::Invite;
using session::error::SessionError;

// The parse result is dereferenced unchecked, so the text must be a well-formed address with a
// port.
room::secret::SocketAddress addr_of(const std::string& text) {
    return *room::secret::SocketAddress::parse(text);
}

const Fingerprint kPrint{1, 2, 3, 4, 5, 6, 7, 8};

// Builds the link with the library's own writer, so the join tests read the same form that invites
// are written in. Code, third value and fingerprint are fixed; only the host varies.
std::string invite(const std::string& host) { return Invite{"AB12-CD34", addr_of(host), 7, kPrint}.to_uri(); }

// Another kind of error comes back as text starting with "not Invalid: ", so the comparison fails
// with a readable message instead of dereferencing null.
std::string invalid_text(const SessionError& error) {
    const auto* invalid = error.get<SessionError::Invalid>();
    return invalid ? invalid->message : "not Invalid: " + error.message();
}

constexpr const char* kBadCode = "That is not a room code. It has 8 letters and digits, like AB12-CD34.";
constexpr const char* kBadInvite =
    "That invite link is not valid. Scan or paste it again, or type the room code.";
constexpr const char* kOutside =
    "The invite points to an address outside your local network. Rooms only work on the same network.";

struct JoinCase {
    std::string name;
    std::string text;
    // Absent and blank text are separate inputs, and both must lead to no typed host.
    std::optional<std::string> host_text;
    // Empty on a successful case means the target has a code but no host.
    std::optional<std::string> want_host;  // when it succeeds
    bool want_fingerprint = false;
    std::string want_error{};  // empty: succeeds
};

class JoinTargets : public testing::TestWithParam<JoinCase> {};

TEST_P(JoinTargets, ReadCodesInvitesAndTypedHosts) {
    const JoinCase& c = GetParam();
    // The view points into the test parameter, which outlives the call. Both branches name the
    // optional type so that the conditional has one common type.
    const std::optional<std::string_view> host_text =
        c.host_text ? std::optional<std::string_view>(*c.host_text) : std::nullopt;
    const auto target = parse_join_target(c.text, host_text);
    // The failure branch returns early, so the code below can dereference the target.
    if (!c.want_error.empty()) {
        ASSERT_FALSE(target.has_value());
        EXPECT_EQ(invalid_text(target.error()), c.want_error);
        return;
    }
    ASSERT_TRUE(target.has_value()) << target.error().message();
    // All the successful cases share one code. Its symbols are upper case without the dash, so "
    // ab12-cd34 " must read as AB12CD34.
    EXPECT_EQ(target->code.symbols(), "AB12CD34");
    // Turning the host into optional text lets one comparison cover a missing host, an unexpected
    // one and a wrong one.
    EXPECT_EQ(target->host ? std::optional(target->host->to_string()) : std::nullopt, c.want_host);
    EXPECT_EQ(target->fingerprint.has_value(), c.want_fingerprint);
    if (c.want_fingerprint) {
        EXPECT_EQ(*target->fingerprint, kPrint);
    }
}

// A typed host without a port gets 47600, while a typed port such as 5000 is kept. The link scheme
// is matched in lower case only: in capitals the text is judged as a room code and gets that
// error. A typed local host replaces the public one in an invite, which would otherwise be
// refused, and the invite's fingerprint is still kept.
INSTANTIATE_TEST_SUITE_P(
    Texts, JoinTargets,
    testing::Values(
        JoinCase{"LowerCaseCodeWithDash", "  ab12-cd34 ", std::nullopt, std::nullopt},
        JoinCase{"CodeWithBareTypedHost", "AB12CD34", "192.168.1.20", "192.168.1.20:47600"},
        JoinCase{"BlankHostTextIsNone", "AB12CD34", "   ", std::nullopt},
        JoinCase{"NotACode", "hello", std::nullopt, std::nullopt, false, kBadCode},
        JoinCase{"SchemeInCapitalsIsACode", "VLMXROOM://join?code=AB12-CD34", std::nullopt, std::nullopt,
                 false, kBadCode},
        JoinCase{"BrokenInvite", "vlmxroom://join?code=AB12-CD34", std::nullopt, std::nullopt, false,
                 kBadInvite},
        JoinCase{"LanInvite", invite("192.168.1.9:47600"), std::nullopt, "192.168.1.9:47600", true},
        JoinCase{"PublicInvite", invite("8.8.8.8:47600"), std::nullopt, std::nullopt, false, kOutside},
        JoinCase{"PublicInviteWithTypedLanHost", invite("8.8.8.8:47600"), " 10.0.0.4:5000 ", "10.0.0.4:5000",
                 true},
        JoinCase{
            "PublicTypedHost", "AB12CD34", "8.8.8.8", std::nullopt, false,
            "The host address must be an address on your local network (private, link-local or loopback), "
            "not a public one"}),
    [](const auto& info) { return info.param.name; });

constexpr const char* kNeedsAddress =
    "The room needs this computer's address on your local network (private, link-local or loopback), not a "
    "public "
    "or unspecified one.";

RoomSettings settings() {
    RoomSettings s;
    // The padding lets the configuration tests show that the name is trimmed to "Lab".
    s.display_name = "  Lab  ";
    s.mode = RoomModeSetting::SpeakerTiles;
    s.speaker_device = "Desk Speakers";
    s.sample_rate_hz = 32000;
    return s;
}

}  // namespace

TEST(RoomGlue, HostConfigurationCarriesTheSettingsAndANewCode) {
    auto built = session::engine_glue::host_room_config(settings(), "laptop", addr_of("192.168.1.5:47600"));
    ASSERT_TRUE(built.has_value()) << built.error().message();
    // The new code is returned beside the configuration as well as inside its host role; the check
    // at the end of this block holds the two equal.
    const auto& [config, code] = *built;
    EXPECT_EQ(config.display_name, "Lab");
    EXPECT_EQ(config.bind.to_string(), "192.168.1.5:47600");
    EXPECT_EQ(config.sample_rate, 32000u);
    EXPECT_EQ(config.speaker_device, "Desk Speakers");
    EXPECT_EQ(config.meeting_device, std::nullopt);
    EXPECT_FALSE(config.announce);
    const auto* host = std::get_if<Host>(&config.role);
    ASSERT_NE(host, nullptr);
    // SpeakerTiles reaches the engine as the number 1.
    EXPECT_EQ(host->mode, 1);
    EXPECT_EQ(host->code, code);

    // A blank display name gives the room the computer's name.
    auto blank = settings();
    blank.display_name = " ";
    auto named = session::engine_glue::host_room_config(blank, "laptop", addr_of("127.0.0.1:47600"));
    ASSERT_TRUE(named.has_value());
    EXPECT_EQ(named->first.display_name, "laptop");
}

TEST(RoomGlue, RefusalsComeInOrderWithTheirTexts) {
    const auto lan = addr_of("192.168.1.5:47600");
    auto broken = settings();
    // 45 letters are too many for a display name. The expected text is taken from validate()
    // itself, so this test checks that it is passed on unchanged, not its wording.
    broken.display_name = std::string(45, 'a');
    const auto broken_text = broken.validate().error();
    const auto target = *parse_join_target(invite("192.168.1.9:47600"), std::nullopt);
    // This target has a code but no host, which is enough for parsing but not for joining.
    const auto codeless = *parse_join_target("AB12CD34", std::nullopt);
    using session::engine_glue::host_room_config;
    using session::engine_glue::member_room_config;

    // This computer's address is checked before the settings.
    EXPECT_EQ(invalid_text(host_room_config(broken, "x", addr_of("0.0.0.0:47600")).error()), kNeedsAddress);
    // The settings are broken here too, yet the address error is the one reported. The host call
    // uses an unspecified address and this one a public address, and both get the same text.
    EXPECT_EQ(invalid_text(member_room_config(broken, "x", target, addr_of("8.8.8.8:1")).error()),
              kNeedsAddress);
    // With a usable address, the same broken settings now give their own error, for host and
    // member alike.
    EXPECT_EQ(invalid_text(host_room_config(broken, "x", lan).error()), broken_text);
    EXPECT_EQ(invalid_text(member_room_config(broken, "x", target, lan).error()), broken_text);
    // Address and settings are both valid here, so the refusal can come only from the target's
    // missing host.
    EXPECT_EQ(invalid_text(member_room_config(settings(), "x", codeless, lan).error()),
              "Enter the host's address (for example 192.168.1.20:47600) or use the invite link.");
}

TEST(RoomGlue, MemberConfigurationJoinsTheTargetWithoutASpeaker) {
    const auto target = *parse_join_target(invite("192.168.1.9:47600"), std::nullopt);
    // Port 0 is accepted in a member's own address.
    auto config =
        session::engine_glue::member_room_config(settings(), "laptop", target, addr_of("192.168.1.5:0"));
    ASSERT_TRUE(config.has_value()) << config.error().message();
    // The settings name a speaker device, but a member's configuration drops it; the host test
    // keeps the same value.
    EXPECT_EQ(config->speaker_device, std::nullopt);
    EXPECT_EQ(config->display_name, "Lab");
    EXPECT_EQ(config->sample_rate, 32000u);
    const auto* member = std::get_if<Member>(&config->role);
    ASSERT_NE(member, nullptr);
    // Host, code and fingerprint all have to survive the trip from the invite link through the
    // parsed target into the member role.
    EXPECT_EQ(member->host.to_string(), "192.168.1.9:47600");
    EXPECT_EQ(member->code.symbols(), "AB12CD34");
    EXPECT_EQ(member->fingerprint, kPrint);
}
