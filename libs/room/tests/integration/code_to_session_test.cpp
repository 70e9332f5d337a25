// From a room code to an open session, with the protocol's own key
// derivation: the host's generated code, typed loosely by a member, admits
// it; a code one symbol off does not.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "room/crypto.hpp"

namespace room {
namespace {

bool joins(const secret::RoomCode& host_code, std::string_view typed, std::uint32_t room_id) {
    const auto host_id = *crypto::Identity::generate();
    const auto member_id = *crypto::Identity::generate();
    const auto member_code = secret::RoomCode::parse(typed);
    EXPECT_TRUE(member_code);
    const auto host_key = host_code.derive_psk(room_id, secret::kPbkdf2Iterations);
    const auto member_key = member_code->derive_psk(room_id, secret::kPbkdf2Iterations);
    auto client = crypto::ClientHandshake::start(member_id, member_key, room_id, 42);
    auto pending = crypto::HostHandshake::accept(host_id, host_key, room_id, client->packet());
    if (!pending) return false;
    auto m3 = std::move(*client).on_hs2(pending->packet(), {1, "Ann"}, host_id.fingerprint());
    if (!m3) return false;
    return std::move(*pending).finish(m3->second).has_value();
}

TEST(RoomCodeToSession, TheRightCodeJoinsAndAnotherDoesNot) {
    const secret::RoomCode code = secret::RoomCode::generate();
    std::string typed = fmt::format(" {} ", code.display());
    for (char& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(joins(code, typed, 0x00C0FFEE));

    std::string wrong(code.symbols());
    wrong[7] = wrong[7] == 'Z' ? 'Y' : 'Z';
    EXPECT_FALSE(joins(code, wrong, 0x00C0FFEE));
}

}  // namespace
}  // namespace room
