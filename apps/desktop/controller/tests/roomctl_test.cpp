// The room helpers: name rules, built-in microphone rules, bind addresses,
// the tray's room line, the computer's name, the folder search for a room
// code and the raw-microphone poller.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "controller/room/discovery.hpp"
#include "controller/room/rawmic.hpp"
#include "controller/room/roomctl.hpp"
#include "support.hpp"

using namespace std::chrono_literals;
using api::RoomLinkState;
using api::RoomRole;
namespace rs = session::room_settings;

namespace {

// The wanted result has two levels: the outer one is an error text or success, and a success holds
// either the trimmed name or nothing when the input was blank.
struct NameCase {
    const char* name;
    std::expected<std::optional<std::string>, std::string> want;
};
class RoomName : public testing::TestWithParam<NameCase> {};
TEST_P(RoomName, IsTrimmedCountedAndCheckedForControls) {
    EXPECT_EQ(roomctl::validate_room_name(std::string_view(GetParam().name)), GetParam().want);
}
const std::string kControls = "The room name cannot contain control characters.";
// U+0085 is trimmed away at the end of a name but refused in the middle, so trimming comes before
// the check for controls. An é takes two bytes in UTF-8, and the shorter of the two long names
// still passes, so the limit of 40 counts characters and not bytes. The no-break space U+00A0 is
// trimmed at the ends and allowed inside.
INSTANTIATE_TEST_SUITE_P(
    Names, RoomName,
    testing::Values(NameCase{"  Lab  ", "Lab"}, NameCase{"\u00a0\u2003Lab\u3000\u0085", "Lab"},
                    NameCase{" \t ", std::optional<std::string>{}},
                    NameCase{"éééééééééééééééééééééééééééééééééééééééé",
                             "éééééééééééééééééééééééééééééééééééééééé"},
                    NameCase{"ééééééééééééééééééééééééééééééééééééééééé",
                             std::unexpected("The room name can have at most 40 characters.")},
                    NameCase{"La\u0007b", std::unexpected(kControls)},
                    NameCase{"La\u007fb", std::unexpected(kControls)},
                    NameCase{"La\u0085b", std::unexpected(kControls)},
                    NameCase{"La\u009fb", std::unexpected(kControls)}, NameCase{"La\u00a0b", "La\u00a0b"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(RoomName, NoNameIsNoName) {
    // A missing name is a success without a name, the same result as for a blank one, so a caller
    // must test both levels before using the text.
    const auto none = roomctl::validate_room_name(std::nullopt);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
}

TEST(BuiltinMic, NamesAndTheChosenInput) {
    EXPECT_TRUE(roomctl::is_builtin_mic_name("MacBook Pro Microphone"));
    EXPECT_TRUE(roomctl::is_builtin_mic_name("BUILT-IN"));
    // The words "built-in" are enough, even for something that is not a microphone, whereas
    // "MacBook" without "Microphone" is not.
    EXPECT_TRUE(roomctl::is_builtin_mic_name("Built-in Output"));
    EXPECT_FALSE(roomctl::is_builtin_mic_name("External Microphone"));
    EXPECT_FALSE(roomctl::is_builtin_mic_name("MacBook Pro Speakers"));
    const std::vector<api::DeviceInfo> inputs{{"pulseaudio:usb", "USB Microphone", false, {}, {}},
                                              {"pulseaudio:internal", "Built-in Microphone", true, {}, {}}};
    // With no choice made, the input marked as default counts, here the built-in one.
    EXPECT_TRUE(roomctl::input_is_builtin(inputs, std::nullopt));
    EXPECT_FALSE(roomctl::input_is_builtin(inputs, "pulseaudio:usb"));
    // The choice is not the id of a listed input, and it still counts as built-in by its wording.
    EXPECT_TRUE(roomctl::input_is_builtin(inputs, "built-in"));
    // No input is marked as default here, and the one listed has no built-in name.
    EXPECT_FALSE(roomctl::input_is_builtin({{"x", "USB Microphone", false, {}, {}}}, std::nullopt));
    EXPECT_FALSE(roomctl::input_is_builtin({}, "anything"));
}

TEST(MemberBind, LoopbackHostsAndSimulationBindLoopbackElseTheLanAddress) {
    const auto loopback = rs::SocketAddress{rs::Ipv4{{127, 0, 0, 1}}, 0, 0};
    const auto lan_host = *rs::parse_socket_address("192.168.1.20:47600");
    // The lookup of the local address is passed as a function. This one finds nothing, so the
    // three cases that succeed with it show that loopback and simulation do not depend on a
    // network.
    const auto no_lan = [] { return std::optional<rs::IpAddress>{}; };
    EXPECT_EQ(roomctl::member_bind(false, *rs::parse_socket_address("127.0.0.1:47600"), no_lan), loopback);
    EXPECT_EQ(roomctl::member_bind(false, *rs::parse_socket_address("[::1]:47600"), no_lan), loopback);
    EXPECT_EQ(roomctl::member_bind(true, lan_host, no_lan), loopback);
    EXPECT_EQ(
        roomctl::member_bind(false, lan_host, no_lan).error(),
        "This computer has no address on a local network (Wi-Fi or Ethernet), so it cannot join a room. "
        "Connect to the network and try again.");
    // The computer's own address on the network is used with port 0, not the host's address or
    // port.
    const auto lan = [] { return std::optional<rs::IpAddress>{rs::Ipv4{{192, 168, 1, 7}}}; };
    EXPECT_EQ(roomctl::member_bind(false, lan_host, lan)->to_string(), "192.168.1.7:0");
}

// Builds a status with a connected host, the asked number of connected members and one member, id
// 99, whose connected flag is left at its default. The extra row is there to catch a count that
// takes in everybody listed.
api::RoomStatus room(RoomRole role, RoomLinkState state, int connected_members, std::string name = "Lab") {
    api::RoomStatus s;
    s.role = role;
    s.state = state;
    s.room_name = std::move(name);
    api::RoomMember host;
    host.is_host = host.connected = true;
    s.members.push_back(host);
    for (int i = 0; i < connected_members; ++i) {
        api::RoomMember m;
        m.id = static_cast<std::uint32_t>(i + 1);
        m.connected = true;
        s.members.push_back(m);
    }
    api::RoomMember lost;
    lost.id = 99;
    s.members.push_back(lost);
    return s;
}

TEST(RoomLine, ByRoleAndState) {
    EXPECT_EQ(roomctl::room_line(room(RoomRole::None, RoomLinkState::Active, 1)), std::nullopt);
    EXPECT_EQ(roomctl::room_line(room(RoomRole::Host, RoomLinkState::Starting, 0)), "Room: Lab, starting");
    // The list has three rows: the host, one connected member and the lost one. Just the connected
    // member counts, and the word is then in the singular.
    EXPECT_EQ(roomctl::room_line(room(RoomRole::Host, RoomLinkState::Active, 1)),
              "Room: Lab, hosting, 1 member");
    EXPECT_EQ(roomctl::room_line(room(RoomRole::Host, RoomLinkState::Active, 0)),
              "Room: Lab, hosting, 0 members");
    EXPECT_EQ(roomctl::room_line(room(RoomRole::Host, RoomLinkState::Closed, 2)), "Room: Lab, closed");
    // The name is empty because a member does not know it until the host has answered.
    EXPECT_EQ(roomctl::room_line(room(RoomRole::Member, RoomLinkState::Connecting, 0, "")),
              "Joining a room: looking for the host");
    auto heard = room(RoomRole::Member, RoomLinkState::Active, 1);
    // Holding the floor is what turns "you are not heard now" into "you are heard".
    heard.floor_held = true;
    EXPECT_EQ(roomctl::room_line(heard), "In a room: Lab, you are heard");
    EXPECT_EQ(roomctl::room_line(room(RoomRole::Member, RoomLinkState::HostGone, 1)), "Room host gone");
    EXPECT_EQ(roomctl::room_line(room(RoomRole::Member, RoomLinkState::WrongCode, 0)), "Room: wrong code");
    EXPECT_EQ(roomctl::room_line(room(RoomRole::Member, RoomLinkState::Failed, 0)),
              "Room: could not connect");
}

TEST(StartingStatus, AHostShowsItsOwnRowAMemberNone) {
    controller::RoomBrief brief{RoomRole::Host, api::RoomMode::SpeakerTiles, "Ann", "Lab"};
    const auto host = roomctl::starting_status(brief);
    // The searched text spans three keys, so their order and the lower-case state name are checked
    // along with the values.
    EXPECT_EQ(host.to_json().find(R"("state":"starting","roomName":"Lab","displayName":"Ann")") !=
                  std::string::npos,
              true);
    ASSERT_EQ(host.members.size(), 1u);
    // Before the engine has reported anything the host's own row has a level of -120 dB, and its
    // erle_db is absent rather than zero.
    EXPECT_EQ(host.members[0].level_db, -120.0);
    EXPECT_FALSE(host.members[0].erle_db.has_value());
    // The same brief serves for a member, who has no rows to show before the engine reports some.
    brief.role = RoomRole::Member;
    brief.room_name = std::string();
    EXPECT_TRUE(roomctl::starting_status(brief).members.empty());
}

// Gives the same prepared answer to every run and notes what was asked for, so the name rules are
// tested without starting a program.
class ScriptedRunner final : public virtual_mic::runner::CommandRunner {
public:
    explicit ScriptedRunner(std::expected<virtual_mic::runner::CommandOutput, std::error_code> answer)
        : answer_(std::move(answer)) {}
    std::expected<virtual_mic::runner::CommandOutput, std::error_code> run(
        std::string_view program, const std::vector<std::string>& args) const override {
        // Keeps the program and its first argument; further arguments are not recorded.
        calls.push_back(std::string(program) + (args.empty() ? "" : " " + args[0]));
        return answer_;
    }
    // Mutable because run is const in the interface but has to add to this list.
    mutable std::vector<std::string> calls;

private:
    std::expected<virtual_mic::runner::CommandOutput, std::error_code> answer_;
};

TEST(ComputerName, PrettyNameElseKernelNameElseThisLaptop) {
    const auto kernel = [] { return std::optional<std::string>{"ann-x1"}; };
    const auto none = [] { return std::optional<std::string>{}; };
    // The fields are the output, the error output and the exit code. The blanks and the line end
    // around the name are trimmed.
    ScriptedRunner pretty(virtual_mic::runner::CommandOutput{"  Ann’s ThinkPad \n", "", 0});
    EXPECT_EQ(roomctl::computer_name_from(pretty, kernel), "Ann’s ThinkPad");
    EXPECT_EQ(pretty.calls, std::vector<std::string>{"hostnamectl --pretty"});
    ScriptedRunner blank(virtual_mic::runner::CommandOutput{"   \n", "", 0});
    EXPECT_EQ(roomctl::computer_name_from(blank, kernel), "ann-x1");
    // The output would do as a name, but exit code 1 makes it count for nothing and the kernel's
    // name is taken.
    ScriptedRunner failed(virtual_mic::runner::CommandOutput{"Pretty", "", 1});
    EXPECT_EQ(roomctl::computer_name_from(failed, kernel), "ann-x1");
    // A run that gives an error instead of output falls through the same way, and with no kernel
    // name either the fixed text is left.
    ScriptedRunner hung(std::unexpected(std::make_error_code(std::errc::timed_out)));
    EXPECT_EQ(roomctl::computer_name_from(hung, none), "This laptop");
    // 39 letters, a space and 10 more letters make 50 characters. Cut to 40, the name ends in the
    // space, which is trimmed after the cut and leaves 39.
    ScriptedRunner long_name(
        virtual_mic::runner::CommandOutput{std::string(39, 'a') + " " + std::string(10, 'b'), "", 0});
    EXPECT_EQ(roomctl::computer_name_from(long_name, none), std::string(39, 'a'));
    // A kernel name of blanks is treated like none at all.
    const auto spaces = [] { return std::optional<std::string>{"    "}; };
    EXPECT_EQ(roomctl::computer_name_from(blank, spaces), "This laptop");
    // Asks the real computer, whose name is not known here, so the test can demand no more than
    // some text.
    EXPECT_FALSE(roomctl::computer_name().empty());
}

// Makes the folders on the way and replaces a file that is already there. Binary mode keeps the
// bytes as given, on which the offsets in the large file depend.
void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

TEST(CodeSearch, FindsTheCodeWithOrWithoutItsHyphenInAnyCase) {
    controller_test::TempDir dir;
    write(dir.path() / "settings.json", R"({"room":{"displayName":"Ann"}})");
    write(dir.path() / "presets" / "Lab.json", "{}");
    EXPECT_FALSE(roomctl::dir_contains_code(dir.path(), "AB12-CD34"));
    EXPECT_EQ(roomctl::count_files(dir.path()), 2u);
    // The file lies two folders down and has the code in lower case without the hyphen; the next
    // write replaces it with the hyphenated form in mixed case.
    write(dir.path() / "presets" / "deep" / "note.txt", "kept: ab12cd34");
    EXPECT_TRUE(roomctl::dir_contains_code(dir.path(), "AB12-CD34"));
    write(dir.path() / "presets" / "deep" / "note.txt", "kept: Ab12-cD34");
    EXPECT_TRUE(roomctl::dir_contains_code(dir.path(), "AB12-CD34"));
    // Neither the empty text nor "--" leaves a symbol to look for. Searching for nothing would
    // match any file, so the answer has to be no.
    EXPECT_FALSE(roomctl::dir_contains_code(dir.path(), ""));
    EXPECT_FALSE(roomctl::dir_contains_code(dir.path(), "--"));
    // A missing folder is treated as an empty one and not as an error.
    EXPECT_FALSE(roomctl::dir_contains_code(dir.path() / "missing", "AB12-CD34"));
    EXPECT_EQ(roomctl::count_files(dir.path() / "missing"), 0u);
}

TEST(CodeSearch, ACodeAcrossTwoReadChunksIsFoundInALargeFile) {
    controller_test::TempDir dir;
    // The code starts 4 bytes before the 64 KiB mark, at 65532, so a reader taking 64 KiB at a
    // time gets "AB12" in one piece and "CD34" in the next. It must carry the end of one piece
    // over to find the code.
    std::string big(64 * 1024 - 4, 'x');
    big += "AB12CD34";
    big += std::string(200 * 1024, 'y');
    write(dir.path() / "big.bin", big);
    EXPECT_TRUE(roomctl::dir_contains_code(dir.path(), "ab12-cd34"));
}

TEST(CodeSearch, LinksAreNeitherFollowedNorRead) {
    controller_test::TempDir dir;
    controller_test::TempDir outside;
    write(outside.path() / "secret.txt", "AB12CD34");
    write(dir.path() / "settings.json", "{}");
    // Points back at the folder being searched, so following it would walk the same files again
    // and again.
    std::filesystem::create_directory_symlink(dir.path(), dir.path() / "loop");
    std::filesystem::create_directory_symlink(outside.path(), dir.path() / "elsewhere");
    std::filesystem::create_symlink(outside.path() / "secret.txt", dir.path() / "link.txt");
    // The code can be reached through two of the links, one to its folder and one to the file
    // itself, and neither may be used.
    EXPECT_FALSE(roomctl::dir_contains_code(dir.path(), "AB12-CD34"));
    EXPECT_EQ(roomctl::count_files(dir.path()), 4u);  // the file and three links
}

TEST(RawMic, TheSimulatedSourceAnswersBusyOnlyWhenToldSo) {
    EXPECT_EQ(roomctl::simulated_raw_mic_source(true)(true), roomctl::RawMicAnswer::Busy);
    EXPECT_EQ(roomctl::simulated_raw_mic_source(false)(true), roomctl::RawMicAnswer::Free);
    // With the second argument true a busy microphone is no proof of another app, so the answer is
    // Unknown. With it false the first argument decides, and a missing one is Unknown as well.
    EXPECT_EQ(roomctl::system_raw_mic_answer(true, true), roomctl::RawMicAnswer::Unknown);
    EXPECT_EQ(roomctl::system_raw_mic_answer(true, false), roomctl::RawMicAnswer::Busy);
    EXPECT_EQ(roomctl::system_raw_mic_answer(false, false), roomctl::RawMicAnswer::Free);
    EXPECT_EQ(roomctl::system_raw_mic_answer(std::nullopt, false), roomctl::RawMicAnswer::Unknown);
}

TEST(RawMic, ThePollerStoresBusyWhileRunningAndFalseWhenDropped) {
    // Shared, because the poller writes the flag while the test reads it and goes on reading after
    // the poller is gone.
    auto busy = std::make_shared<std::atomic<bool>>(false);
    std::atomic<int> calls{0};
    {
        auto poller = roomctl::RawMicPoller::start(
            busy,
            [&](bool) {
                ++calls;
                return roomctl::RawMicAnswer::Busy;
            },
            false, 60ms);
        ASSERT_TRUE(poller.running());
        // Waiting for a second call shows that the poller asks again and does not stop after its
        // first answer.
        EXPECT_TRUE(controller_test::eventually([&] { return busy->load() && calls.load() >= 2; }));
    }
    // The last answer was Busy, so the poller must clear the flag itself when it ends; otherwise a
    // room would go on seeing a busy microphone.
    EXPECT_FALSE(busy->load());
    const int after = calls.load();
    // Longer than the interval of 60 ms, so a thread still alive would have asked again by now.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(calls.load(), after);
}

}  // namespace

namespace {

// Port, member count and room id are the same for the rooms made here; the tests vary name, mode
// and addresses.
room::discovery::FoundRoom advert(std::string name, std::uint8_t mode, std::vector<const char*> addresses) {
    room::discovery::FoundRoom r;
    r.advert.name = std::move(name);
    r.advert.port = 47600;
    r.advert.mode = mode;
    r.advert.member_count = 3;
    r.advert.room_id = 0xab;
    // The parse result is used unchecked, so a caller must pass valid address texts.
    for (const char* a : addresses) r.addresses.push_back(*room::discovery::IpAddress::parse(a));
    return r;
}

// Of six rooms three remain. "Public" is dropped although its second address is link-local,
// "Cloud" has a global address and "Nowhere" has none.
TEST(FoundRooms, OnlyLocalAddressesSortedByNameThenAddress) {
    const auto found = roomctl::found_rooms_from({
        advert("Public", 1, {"203.0.113.7", "fe80::1"}),
        advert("Lab", 2, {"192.168.1.30"}),
        advert("Lab", 1, {"192.168.1.20", "10.0.0.1"}),
        advert("Attic", 1, {"fe80::1"}),
        advert("Cloud", 1, {"2001:db8::1"}),
        advert("Nowhere", 1, {}),
    });
    ASSERT_EQ(found.size(), 3u);
    // An IPv6 address is put in brackets before the port, and the room id 0xab is written as eight
    // hex digits.
    EXPECT_EQ(
        found[0].to_json(),
        R"({"name":"Attic","address":"[fe80::1]:47600","mode":"singleAudio","members":3,"roomId":"000000ab"})");
    // The two rooms named "Lab" were given in the other order, so the address settles the tie. The
    // room with two local addresses is listed once, under the first of them.
    EXPECT_EQ(found[1].address, "192.168.1.20:47600");
    EXPECT_EQ(found[1].mode, api::RoomMode::SingleAudio);
    EXPECT_EQ(found[2].address, "192.168.1.30:47600");
    EXPECT_EQ(found[2].mode, api::RoomMode::SpeakerTiles);
}

}  // namespace
