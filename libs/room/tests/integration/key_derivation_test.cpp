// The room key against an outside PBKDF2 (the openssl command), with the
// protocol's own iteration count.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>

#include "room/secret.hpp"

namespace room::secret {
namespace {

// Derives a room key with derive_psk and compares it, as lower-case hex, with what openssl prints
// for the same code, salt and iteration count. A command that can't run leaves an empty string, so
// the comparison fails instead of passing unnoticed.
std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, pipe)) out += buf;
    pclose(pipe);
    return out;
}

std::string openssl_pbkdf2(std::string_view code, std::uint32_t room_id) {
    std::string salt;
    for (const char c : kKeyLabel) salt += fmt::format("{:02x}", static_cast<unsigned char>(c));
    // The room id follows the label as four bytes, high byte first; the padding counts, as
    // 0x0000ABCD must give 0000abcd.
    salt += fmt::format("{:08x}", room_id);
    std::string out =
        run(fmt::format("openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt pass:{} -kdfopt hexsalt:{} "
                        "-kdfopt iter:{} PBKDF2",
                        code, salt, kPbkdf2Iterations));
    std::string hex;
    // Drops separators and the line end and lowers the case, so "AB:CD" becomes "abcd".
    for (const char c : out) {
        if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(c));
    }
    return hex;
}

TEST(RoomKey, MatchesAnOutsidePbkdf2ForTwoCodes) {
    const std::vector<std::pair<std::string, std::uint32_t>> cases = {{"ab12-cd34", 0x0000ABCD},
                                                                      {"ZZZZ0000", 0xFFFFFFFF}};
    for (const auto& [typed, room_id] : cases) {
        const auto code = RoomCode::parse(typed);
        ASSERT_TRUE(code);
        const Psk key = code->derive_psk(room_id, kPbkdf2Iterations);
        std::string ours;
        for (const auto b : key) ours += fmt::format("{:02x}", b);
        // openssl gets the parsed symbols, not the text as typed.
        EXPECT_EQ(ours, openssl_pbkdf2(code->symbols(), room_id)) << typed;
    }
}

}  // namespace
}  // namespace room::secret
