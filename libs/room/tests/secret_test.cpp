/*
 * Checks the text forms by which a room is joined: the eight-symbol room code, the key derived
 * from it, and the invite link that carries code, host address, room id and an optional
 * fingerprint. Parsing returns either a value or an error, and two helpers fold both into one
 * string, so a table can list good and bad input side by side. The codes and links the types write
 * themselves are read back to show that the two directions agree.
 */
#include "room/secret.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace room::secret {
namespace {

// Returns "ok:" and the normalised symbols, or the error message, so a case that wrongly parses
// shows what it parsed to.
std::string code_error(std::string_view text) {
    const auto parsed = RoomCode::parse(text);
    return parsed ? std::string("ok:") + std::string(parsed->symbols()) : parsed.error().message();
}

TEST(RoomCode, ParsesTypedFormsAndReportsEachFault) {
    // Case, dashes and Unicode spaces do not matter, and look-alikes are folded: i and l become 1,
    // o becomes 0, so "ilo0" reads as 1100. An unknown character wins over the length: "ABCD1234U"
    // has nine characters but is reported for its U, while "ABCD12345" is too long.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ABCD1234", "ok:ABCD1234"},
        {"abcd-1234", "ok:ABCD1234"},
        {"  ab cd\t12-34 \n", "ok:ABCD1234"},
        {"\xC2\xA0"
         "ABCD\xE3\x80\x80"
         "1234\xE2\x80\xA8",
         "ok:ABCD1234"},  // no-break, ideographic, line sep.
        {"ilo0-IL0O", "ok:11001100"},
        {"ABCD12345", "room code is not valid: too long"},
        {"ABCD1234U", "room code is not valid: unknown character"},
        {"ABCD1234!", "room code is not valid: unknown character"},
        {"ABCU1234", "room code is not valid: unknown character"},
        {"ABC\xC3\x89"
         "1234",
         "room code is not valid: unknown character"},  // É
        {"ABC\xFF"
         "1234",
         "room code is not valid: unknown character"},  // not UTF-8
        {"ABCD123", "room code is not valid: needs 8 characters"},
        {"", "room code is not valid: needs 8 characters"},
        {"- -", "room code is not valid: needs 8 characters"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(code_error(text), expected) << text;
}

TEST(RoomCode, GeneratedCodesUseTheAlphabetAndReadBack) {
    // Codes are random, so many are drawn to give a bad symbol a chance to show.
    for (int i = 0; i < 200; ++i) {
        const RoomCode code = RoomCode::generate();
        for (const char c : code.symbols()) EXPECT_NE(kAlphabet.find(c), std::string_view::npos);
        // Eight symbols and the dash after the fourth.
        EXPECT_EQ(code.display().size(), 9u);
        EXPECT_EQ(code.display()[4], '-');
        const auto again = RoomCode::parse(code.display());
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, code);
    }
}

TEST(RoomCode, KeyDependsOnRoomIdAndOnlyOnTheParsedCode) {
    // A short count keeps this quick; the protocol count is checked against
    // an outside PBKDF2 in the integration tests.
    const auto typed = RoomCode::parse("abcd-efgh");
    // The same code without dash and in capitals: the key must come from the parsed symbols, or
    // two people typing it differently could not meet.
    const auto plain = RoomCode::parse("ABCDEFGH");
    ASSERT_TRUE(typed && plain);
    EXPECT_EQ(typed->derive_psk(7, 1000), plain->derive_psk(7, 1000));
    EXPECT_NE(plain->derive_psk(7, 1000), plain->derive_psk(8, 1000));
    // The iteration count changes the key as well, so both ends must use the same one.
    EXPECT_NE(plain->derive_psk(7, 1000), plain->derive_psk(7, 1001));
}

TEST(Invite, WritesTheLinkFields) {
    Invite invite{"ABCD-EFGH", *SocketAddress::parse("192.168.1.20:47600"), 0x0000ABCD, std::nullopt};
    // The room id is written as eight lower-case hex digits with leading zeros.
    EXPECT_EQ(invite.to_uri(), "vlmxroom://join?code=ABCD-EFGH&host=192.168.1.20:47600&rid=0000abcd");
    // An IPv6 address keeps its brackets, which separate its own colons from the one before the
    // port.
    invite.host = *SocketAddress::parse("[fe80::1]:47600");
    invite.fingerprint = Fingerprint{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0xFF};
    EXPECT_EQ(invite.to_uri(),
              "vlmxroom://join?code=ABCD-EFGH&host=[fe80::1]:47600&rid=0000abcd&fp=00112233445566ff");
    const auto back = Invite::parse(invite.to_uri());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->code, "ABCD-EFGH");
    EXPECT_EQ(back->host.to_string(), "[fe80::1]:47600");
    EXPECT_EQ(back->room_id, 0x0000ABCDu);
    EXPECT_EQ(back->fingerprint, invite.fingerprint);
}

// One row of the link table: a link and the single string that invite_outcome must give for it.
struct InviteCase {
    std::string link;
    std::string outcome;  // error text, or "rid=<hex> fp=<yes|no> host=<addr>"
};

std::string invite_outcome(std::string_view link) {
    const auto parsed = Invite::parse(link);
    if (!parsed) return parsed.error().message();
    // The id is printed without leading zeros, so rid=0000abcd in a link appears as rid=abcd here.
    return fmt::format("rid={:x} fp={} host={}", parsed->room_id, parsed->fingerprint ? "yes" : "no",
                       parsed->host.to_string());
}

TEST(Invite, ReadsLinksAndReportsEachFault) {
    const std::string base = "vlmxroom://join?code=abcd-efgh&host=192.168.1.20:47600";
    // Repeated fields differ. The last rid counts, even when it is bad: 100000000 needs more than
    // 32 bits, so the earlier 1 does not save the link. A bad fp only leaves the invite without a
    // fingerprint, also after a good one. An unreadable host does not displace an earlier good
    // one. Unknown fields are skipped, but an empty field or one without "=" rejects the link. A
    // link with both a short code and no host is reported for the code.
    const std::vector<InviteCase> cases = {
        {"  " + base + "&rid=0000abcd\n", "rid=abcd fp=no host=192.168.1.20:47600"},
        {base + "&rid=0000abcd&fp=00112233445566FF", "rid=abcd fp=yes host=192.168.1.20:47600"},
        {base + "&rid=0000abcd&fp=001", "rid=abcd fp=no host=192.168.1.20:47600"},
        {base + "&rid=1&fp=00112233445566ff&fp=xyz", "rid=1 fp=no host=192.168.1.20:47600"},
        {base + "&rid=+ab", "rid=ab fp=no host=192.168.1.20:47600"},
        {base + "&rid=000000000ab", "rid=ab fp=no host=192.168.1.20:47600"},
        {base + "&rid=1&rid=2&other=x", "rid=2 fp=no host=192.168.1.20:47600"},
        {base + "&rid=1&host=[::1]:9&host=nonsense", "rid=1 fp=no host=[::1]:9"},
        {base + "&rid=zz", "room code is not valid: invite has no room id"},
        {base + "&rid=", "room code is not valid: invite has no room id"},
        {base + "&rid=1&rid=100000000", "room code is not valid: invite has no room id"},
        {base + "&rid=1&", "room code is not valid: bad invite"},
        {base + "&&rid=1", "room code is not valid: bad invite"},
        {base + "&rid", "room code is not valid: bad invite"},
        {"vlmxroom://join?", "room code is not valid: bad invite"},
        {"VLMXROOM://JOIN?code=abcd-efgh", "room code is not valid: not an vlmx room invite"},
        {"https://example.org/?code=abcd-efgh", "room code is not valid: not an vlmx room invite"},
        {"vlmxroom://join?host=192.168.1.20:47600&rid=1", "room code is not valid: invite has no code"},
        {"vlmxroom://join?code=abc&rid=1", "room code is not valid: needs 8 characters"},
        {"vlmxroom://join?code=abcd-efgh&host=my-pc:47600&rid=1",
         "room code is not valid: invite has no host address"},
        {"vlmxroom://join?code=abcd-efgh&host=10.0.0.1:70000&rid=1",
         "room code is not valid: invite has no host address"},
    };
    for (const auto& c : cases) EXPECT_EQ(invite_outcome(c.link), c.outcome) << c.link;
}

// Parsing checks the code but stores the text as it stood, space and lower case included. Code
// that needs the symbols or the key must pass it through RoomCode::parse.
TEST(Invite, KeepsTheCodeTextAsWritten) {
    const auto parsed = Invite::parse("vlmxroom://join?code=ab cd-efgh&host=10.0.0.2:1&rid=ff");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->code, "ab cd-efgh");
}

}  // namespace
}  // namespace room::secret
