// What a room publishes by multicast DNS and how it is read back: the TXT
// record's keys and their readings, and the message codec, also against
// hostile packets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "room/discovery.hpp"
#include "room/mdns.hpp"

namespace room::discovery {
namespace {

TEST(RoomAdvert, WritesTheFourKeysInOrder) {
    const RoomAdvert advert{"Lab", 0xABC, 47600, 2, 1, 0};
    // The id becomes eight lower-case hex digits, padded with zeros. Label and port are not among
    // the pairs, so from_txt is given them separately.
    EXPECT_EQ(advert.to_txt(), (TxtPairs{{"v", "1"}, {"rid", "00000abc"}, {"mode", "2"}, {"n", "0"}}));
    const auto back = RoomAdvert::from_txt("Lab", 47600, advert.to_txt());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->room_id, 0xABCu);
    EXPECT_EQ(back->mode, 2);
    EXPECT_EQ(back->port, 47600);
}

struct TxtCase {
    TxtPairs pairs;
    std::string error;  // empty: reads
    std::uint32_t room_id = 0;
    std::uint8_t mode = 0;
};
class ReadingTxt : public testing::TestWithParam<TxtCase> {};

// The error names the first failure in this fixed order, wherever the pairs stand in the record. A
// record with rid "zz" and no mode or n still reports the bad rid.
TEST_P(ReadingTxt, ChecksRidModeVersionAndCountInThatOrder) {
    const auto& c = GetParam();
    const auto advert = RoomAdvert::from_txt("Lab", 1, c.pairs);
    if (c.error.empty()) {
        ASSERT_TRUE(advert) << advert.error().message();
        EXPECT_EQ(advert->room_id, c.room_id);
        EXPECT_EQ(advert->mode, c.mode);
    } else {
        ASSERT_FALSE(advert);
        EXPECT_EQ(advert.error().message(), c.error);
    }
}

// A sound record unless an argument says otherwise. It puts v before rid, so the order of the
// pairs differs from the order of the checks.
TxtPairs with(std::string rid, std::string mode = "1", std::string v = "1", std::string n = "0") {
    return {{"v", v}, {"rid", rid}, {"mode", mode}, {"n", n}};
}

// Numbers may have a plus sign and leading zeros, and the value decides, not the length:
// "000000001" reads as 1, while "100000000", also nine digits, is 2^32 and too large for the
// 32-bit id. A v of 256 is one more than a byte holds. Of two rid pairs the first, 5, is used.
INSTANTIATE_TEST_SUITE_P(
    Records, ReadingTxt,
    testing::Values(TxtCase{with("+ab"), "", 0xAB, 1}, TxtCase{with("00000ABC"), "", 0xABC, 1},
                    TxtCase{with("000000001"), "", 1, 1}, TxtCase{with("100000000"), "discovery: bad 'rid'"},
                    TxtCase{with(""), "discovery: bad 'rid'"}, TxtCase{with("-1"), "discovery: bad 'rid'"},
                    TxtCase{with("+"), "discovery: bad 'rid'"},
                    TxtCase{with("1", "3"), "discovery: bad 'mode'"},
                    TxtCase{with("1", "0"), "discovery: bad 'mode'"}, TxtCase{with("1", "+2"), "", 1, 2},
                    TxtCase{with("1", "1", "256"), "discovery: bad 'v'"},
                    TxtCase{{{"v", "1"}, {"rid", "1"}, {"mode", "1"}}, "discovery: record has no 'n'"},
                    TxtCase{{{"rid", "zz"}, {"v", "1"}}, "discovery: bad 'rid'"},
                    TxtCase{{{"rid", "5"}, {"rid", "6"}, {"mode", "1"}, {"v", "1"}, {"n", "0"}}, "", 5, 1}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// A whole answer for one room, with the address among the additionals and a TXT key that has an
// empty value. It also supplies the bytes that the hostile packet test mutates.
mdns::Message sample() {
    mdns::Message m;
    m.flags = mdns::kFlagResponse;
    const auto full = mdns::name_of("Lab.2._vlmx-room._udp.local.");
    m.answers.push_back({mdns::name_of(kServiceType), false, 4500, mdns::Ptr{full}});
    m.answers.push_back({full, true, 120, mdns::Srv{0, 0, 47600, mdns::name_of("lab.local.")}});
    m.answers.push_back({full, true, 4500, mdns::txt_of({{"v", "1"}, {"flag", ""}})});
    m.additionals.push_back({mdns::name_of("lab.local."), true, 120, mdns::A{{10, 0, 0, 1}}});
    return m;
}

TEST(MdnsMessage, ReadsBackWhatItWrites) {
    const auto m = mdns::decode(mdns::encode(sample()));
    ASSERT_TRUE(m);
    ASSERT_EQ(m->answers.size(), 3u);
    ASSERT_EQ(m->additionals.size(), 1u);
    EXPECT_TRUE(m->is_response());
    // On the wire this flag is the top bit of the class field, so the reader has to separate the
    // two again.
    EXPECT_TRUE(m->answers[1].cache_flush);
    EXPECT_EQ(std::get<mdns::Srv>(m->answers[1].data).port, 47600);
    EXPECT_EQ(mdns::txt_pairs(std::get<mdns::Txt>(m->answers[2].data)), (TxtPairs{{"v", "1"}, {"flag", ""}}));
    EXPECT_EQ(mdns::text_of(std::get<mdns::Ptr>(m->answers[0].data).target), "Lab.2._vlmx-room._udp.local.");
    // DNS names are compared without regard to case.
    EXPECT_TRUE(mdns::same_name(mdns::name_of("LAB.Local."), mdns::name_of("lab.local.")));
}

// A header with one answer, then `body`.
std::vector<std::uint8_t> one_answer(std::vector<std::uint8_t> body, std::uint16_t count = 1) {
    // The header takes 12 bytes: flags 0x8400 for an authoritative response, then the answer count
    // with its high byte first and the other counts at zero. The body thus starts at offset 12,
    // from which the pointers in the tests are worked out.
    body.insert(body.begin(), {0, 0, 0x84, 0, 0, 0, static_cast<std::uint8_t>(count >> 8),
                               static_cast<std::uint8_t>(count), 0, 0, 0, 0});
    return body;
}

TEST(MdnsMessage, RefusesCompressionLoopsAndForwardPointers) {
    // A name that points at itself, and one that points forward.
    for (const std::vector<std::uint8_t>& name : {std::vector<std::uint8_t>{0xC0, 12}, {0xC0, 40}}) {
        // The name starts at offset 12, so C0 0C points at itself, and 40 is beyond the end of the
        // 28-byte packet. The rest of the record is sound, which leaves the name as the only
        // reason to drop it.
        auto body = name;
        body.insert(body.end(), {0, 1, 0, 1, 0, 0, 0, 120, 0, 4, 10, 0, 0, 1});
        const auto m = mdns::decode(one_answer(body));
        // The message still reads; a bad name costs only its record.
        ASSERT_TRUE(m);
        EXPECT_TRUE(m->answers.empty());
    }
    // Two labels pointing at each other.
    const auto m = mdns::decode(
        one_answer({1, 'a', 0xC0, 15, 1, 'b', 0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4}));
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->answers.empty());
}

TEST(MdnsMessage, SkipsARecordWithBadDataAndKeepsTheNext) {
    // An A record of 3 bytes, then a sound one.
    const auto m = mdns::decode(one_answer({1,   'h', 0, 0, 1, 0, 1, 0, 0, 0,   120, 0, 3, 1, 2, 3, 1,
                                            'h', 0,   0, 1, 0, 1, 0, 0, 0, 120, 0,   4, 9, 8, 7, 6},
                                           2));
    ASSERT_TRUE(m);
    // The first record states 3 bytes where an IPv4 address needs 4. Its length still tells where
    // the next record begins, so the reader can step over it and find 9.8.7.6.
    ASSERT_EQ(m->answers.size(), 1u);
    EXPECT_EQ(std::get<mdns::A>(m->answers[0].data).address, (std::array<std::uint8_t, 4>{9, 8, 7, 6}));
}

// Random packets and mutations of a real one: reading never crashes, never
// reads outside the packet (the sanitizer build watches), and ends quickly.
TEST(MdnsMessage, SurvivesHostilePackets) {
    // Sets the length of the run from outside. Text that is not a number gives 0 rounds, and then
    // the final check fails.
    const char* env = std::getenv("VLMX_FUZZ_ITERATIONS");
    const long iterations = env ? std::atol(env) : 100000;
    // The fixed seed gives the same packets in every run, so a failure can be repeated.
    std::mt19937 rng(12345);
    const auto seed = mdns::encode(sample());
    std::size_t decoded = 0;
    for (long i = 0; i < iterations; ++i) {
        std::vector<std::uint8_t> p;
        if (i % 2 == 0) {
            // Even rounds are pure noise of 0 to 599 bytes. Odd rounds overwrite one to eight
            // bytes of the real message, which gets deeper into the reader than noise would.
            p.resize(rng() % 600);
            for (auto& b : p) b = static_cast<std::uint8_t>(rng());
        } else {
            p = seed;
            for (int k = 0, n = 1 + static_cast<int>(rng() % 8); k < n; ++k)
                p[rng() % p.size()] = static_cast<std::uint8_t>(rng());
            // The cut comes last because it can leave the packet empty, and the modulo above needs
            // a size other than 0. The + 1 lets the full length through.
            p.resize(rng() % (p.size() + 1));
        }
        if (const auto m = mdns::decode(p)) {
            ++decoded;
            // Pointers let a short packet spell out a long name, so the length of the result is
            // bounded too.
            for (const auto& r : m->answers) EXPECT_LE(mdns::text_of(r.name).size(), 256u);
        }
    }
    // A reader that refused every packet would pass the loop without a single name being checked.
    EXPECT_GT(decoded, 0u);
}

}  // namespace
}  // namespace room::discovery
