/*
 * Pins the wire format of the room's messages by comparing encoder output with bytes written out
 * by hand, then decoding them again. Literal bytes matter because a change made to encoder and
 * decoder alike would still pass a plain round trip. The six message kinds go through the free
 * functions encode() and decode(), while JoinRequest and Welcome have their own methods. Rejected
 * input is checked by its exact error text, which also fixes the order of some checks. The tests
 * share no state and can run in any order.
 */
#include "room/wire.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace room::wire {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Encodes into a buffer of the largest message size and cuts it to the length written. A failed
// encode is recorded as a test failure and gives an empty vector, so callers that index the result
// rely on success.
Bytes encoded(const Message& m) {
    Bytes out(kMaxMessageSize);
    const auto n = encode(m, out);
    EXPECT_TRUE(n) << n.error().message();
    out.resize(n ? *n : 0);
    return out;
}

// An accepted message gives "decoded", which matches no expected error text, so wrongly accepted
// input shows up as a plain string mismatch.
std::string decode_error(const Bytes& b) {
    const auto m = decode(b);
    return m ? "decoded" : m.error().message();
}

// The list must fit the fixed sample array, as count grows with each sample and is not checked
// here.
Pcm pcm_of(std::initializer_list<std::int16_t> samples) {
    Pcm p;
    for (const auto s : samples) p.samples[p.count++] = s;
    return p;
}

// Numbers are big-endian: 0x0102 becomes 1, 2 and the sample -1 becomes FF FF. In the first case
// the flags 0x30 plus voice give 0x31, and the levels -20, -60 and 0.5 become 160, 80 and 128. A
// Leave built with a true argument still writes 0.
TEST(Wire, EveryKindHasItsExactLayoutAndReadsBack) {
    MicFrame mic{3, {0x30, true, false}, 0x0102, 0x03040506, {-20.0f, -60.0f, 0.5f}, pcm_of({1, -1})};
    PlaybackFrame play{0xFFFE, 7, 9, RoomMode::SpeakerTiles, 0x0081, pcm_of({-32768})};
    MicMeta meta{200, {0, false, true}, 1, 2, {27.5f, -100.0f, 1.0f}};
    RoomState state{5, RoomMode::SingleAudio, 0x0006, 0x0007};
    ClockProbe probe{4, true, 0x0A0B, 1, 0x0102030405060708, 3, 0x11, 42, 17, -25};
    ControlMessage flag{ControlCode::MemberFlag, true};
    const std::vector<std::pair<Message, Bytes>> cases = {
        {mic, {1, 3, 0x31, 1, 2, 3, 4, 5, 6, 160, 80, 128, 0, 2, 0, 1, 0xFF, 0xFF}},
        {play, {2, 0xFF, 0xFE, 0, 0, 0, 7, 9, 2, 0x00, 0x81, 0, 1, 0x80, 0x00}},
        {meta, {3, 200, 0x08, 0, 1, 0, 0, 0, 2, 255, 0, 255}},
        {state, {4, 5, 1, 0, 6, 0, 7}},
        {probe, {5, 4, 1, 0x0A, 0x0B, 0, 0, 0, 0, 0, 0, 0,    1,  1,  2, 3,    4,   5,
                 6, 7, 8, 0,    0,    0, 0, 0, 0, 0, 3, 0x11, 42, 17, 0, 0xFF, 0xE7}},
        {flag, {6, 3, 1}},
        {ControlMessage{ControlCode::Leave, true}, {6, 1, 0}},
        {ControlMessage{ControlCode::Removed, false}, {6, 2, 0}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Bytes bytes = encoded(cases[i].first);
        EXPECT_EQ(bytes, cases[i].second) << "case " << i;
        const auto back = decode(bytes);
        ASSERT_TRUE(back) << "case " << i << ": " << back.error().message();
        EXPECT_EQ(back->index(), cases[i].first.index());
        // Encoding the decoded message again compares all that reaches the wire. Comparing structs
        // would not do: decoded flags keep the whole byte, so the MicMeta built with bits 0 comes
        // back with bits 0x08.
        EXPECT_EQ(encoded(*back), bytes) << "case " << i;
    }
    EXPECT_EQ(encoded(state).size(), 7u);
    EXPECT_EQ(encoded(probe).size(), 35u);
    EXPECT_EQ(encoded(meta).size(), 12u);
}

TEST(Wire, FullAndEmptyFramesHaveTheirSizes) {
    MicFrame mic;
    mic.node = 7;
    // Samples run from -16000 to 479 * 67 - 16000 = 16093, all different and within 16 bits, so a
    // lost, swapped or shifted sample is noticed.
    for (std::size_t i = 0; i < kMaxSamples; ++i)
        mic.pcm.samples[i] = static_cast<std::int16_t>(i * 67 - 16000);
    mic.pcm.count = kMaxSamples;
    const Bytes full = encoded(mic);
    // A 14-byte header plus 480 samples of two bytes each; a playback header is one byte shorter,
    // hence 973 below.
    EXPECT_EQ(full.size(), 974u);
    const auto back = decode(full);
    ASSERT_TRUE(back);
    const auto& frame = std::get<MicFrame>(*back);
    EXPECT_EQ(frame.pcm.count, kMaxSamples);
    EXPECT_TRUE(std::equal(frame.pcm.view().begin(), frame.pcm.view().end(), mic.pcm.samples.begin()));
    mic.pcm.count = 0;
    EXPECT_EQ(encoded(mic).size(), 14u);
    PlaybackFrame play;
    play.pcm.count = kMaxSamples;
    EXPECT_EQ(encoded(play).size(), 973u);
}

TEST(Wire, RejectsEachDefectWithItsText) {
    // The count 0x01E1 is 481, one above the limit. All 962 sample bytes are present, so the
    // length limit is the only defect and the text cannot be "truncated".
    Bytes mic_481 = {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xE1};
    mic_481.resize(14 + 962);
    const Bytes mic_node_8 = {1, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Two defects at once: a bad node id and an extra byte. The table expects "trailing bytes", so
    // the length must be checked before the node id.
    Bytes mic_node_8_extra = mic_node_8;
    mic_node_8_extra.push_back(0);
    // Most rows carry a single defect, such as a message one byte short or a mode of 0 or 3 on
    // either side of the valid 1 and 2. Add a row here when decode() gains a new check.
    const std::vector<std::pair<Bytes, std::string>> cases = {
        {{}, "truncated"},
        {{1, 1, 0, 0}, "truncated"},
        {{1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0}, "truncated"},  // 2 samples, 3 bytes
        {{3, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "truncated"},
        {{2, 0, 0, 0, 0, 0, 0, 0}, "truncated"},
        {{4, 0}, "truncated"},
        {{4, 0, 1, 0, 0, 0}, "truncated"},
        {{5, 0, 0, 0}, "truncated"},
        {{6, 1}, "truncated"},
        {mic_481, "frame too long"},
        {{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "unknown mode"},
        {{2, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0}, "unknown mode"},
        {{4, 0, 0, 0, 0, 0, 1}, "unknown mode"},
        {{4, 0, 3, 0, 0, 0, 1}, "unknown mode"},
        {mic_node_8, "node id out of range"},
        {{6, 4, 0}, "unknown control"},
        {{6, 0, 0}, "unknown control"},
        {{0}, "unknown message kind"},
        {{7, 0, 0}, "unknown message kind"},
        {{kWelcomeMarker, 1, 1, 1}, "unknown message kind"},
        {{255}, "unknown message kind"},
        {mic_node_8_extra, "trailing bytes"},
        {{6, 1, 9, 0}, "trailing bytes"},
        {{4, 0, 1, 0, 0, 0, 1, 0}, "trailing bytes"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(decode_error(bytes), "malformed message: " + text)
            << "kind " << (bytes.empty() ? -1 : bytes[0]);
    }
}

TEST(Wire, LenientFieldsDecode) {
    // A MicMeta's node id is not range-checked; a reply byte of 7 means set;
    // a Leave's argument is ignored.
    EXPECT_TRUE(decode(Bytes{3, 200, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    Bytes probe(35, 0);
    probe[0] = 5;
    probe[2] = 7;
    const auto m = decode(probe);
    ASSERT_TRUE(m);
    EXPECT_TRUE(std::get<ClockProbe>(*m).reply);
    // Any nonzero reply byte reads as set, but encoding writes it as 1, so these bytes do not
    // survive a round trip unchanged.
    EXPECT_EQ(encoded(*m)[2], 1);
    const auto leave = decode(Bytes{6, 1, 9});
    ASSERT_TRUE(leave);
    EXPECT_EQ(std::get<ControlMessage>(*leave).code, ControlCode::Leave);
}

TEST(Wire, LevelBytesRoundAndSaturate) {
    // A level is stored as (dB + 100) * 2, rounded and held within 0 to 255. So -99.75 gives 0.5
    // and rounds up to 1, -99.8 gives 0.4 and drops to 0, and 40 dB would be 280 but stays at 255.
    // NaN must become 0, as converting it straight to an integer is undefined.
    const std::vector<std::pair<float, std::uint8_t>> db_cases = {
        {-120.0f, 0}, {-100.0f, 0}, {-99.75f, 1}, {-99.8f, 0},
        {0.0f, 200},  {27.5f, 255}, {40.0f, 255}, {std::nanf(""), 0}};
    for (const auto& [db, byte] : db_cases) {
        MicMeta meta;
        meta.meta.level_db = db;
        meta.meta.noise_floor_db = db;
        const Bytes b = encoded(meta);
        EXPECT_EQ(b[9], byte) << db;
        EXPECT_EQ(b[10], byte) << db;
    }
    // Brightness is scaled by 255: 0.5 gives 127.5, which rounds to 128.
    const std::vector<std::pair<float, std::uint8_t>> unit_cases = {
        {-1.0f, 0}, {0.5f, 128}, {1.0f, 255}, {3.0f, 255}, {std::nanf(""), 0}};
    for (const auto& [p, byte] : unit_cases) {
        MicMeta meta;
        meta.meta.brightness = p;
        EXPECT_EQ(encoded(meta)[11], byte) << p;
    }
    // The way back: byte 0 is -100 dB, 255 is 255 / 2 - 100 = 27.5 dB, and 51 / 255 is 0.2.
    const auto m = decode(Bytes{3, 1, 0, 0, 0, 0, 0, 0, 0, 0, 255, 51});
    ASSERT_TRUE(m);
    EXPECT_FLOAT_EQ(std::get<MicMeta>(*m).meta.level_db, -100.0f);
    EXPECT_FLOAT_EQ(std::get<MicMeta>(*m).meta.noise_floor_db, 27.5f);
    EXPECT_FLOAT_EQ(std::get<MicMeta>(*m).meta.brightness, 0.2f);
}

TEST(Wire, VoiceAndEchoWinOverStoredFlagBits) {
    // Voice is bit 0 and echo bit 3, and the two booleans override those bits in the stored byte.
    // 0xFF with both false loses 0x09 and becomes 0xF6; 0x06 with voice becomes 0x07.
    const std::vector<std::pair<MemberFlags, std::uint8_t>> cases = {
        {{0xFF, false, false}, 0xF6}, {{0x00, true, true}, 0x09}, {{0x06, true, false}, 0x07}};
    for (const auto& [flags, byte] : cases) {
        MicMeta meta;
        meta.flags = flags;
        EXPECT_EQ(encoded(meta)[2], byte);
    }
    const auto m = decode(Bytes{3, 1, 0xF9, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_TRUE(m);
    const auto& f = std::get<MicMeta>(*m).flags;
    EXPECT_TRUE(f.voice);
    EXPECT_TRUE(f.echo);
    // Decoding sets the booleans but leaves the raw byte whole, including bits 0 and 3.
    EXPECT_EQ(f.bits, 0xF9);
}

TEST(Wire, ShortOutputBufferIsRefusedForEveryKind) {
    MicFrame mic;
    mic.pcm.count = 3;
    const std::vector<Message> messages = {mic,         PlaybackFrame{}, MicMeta{},
                                           RoomState{}, ClockProbe{},    ControlMessage{}};
    for (const auto& m : messages) {
        const std::size_t size = encoded(m).size();
        // One byte short is the tightest buffer that must fail, so a bounds check that is off by
        // one is caught.
        Bytes out(size - 1);
        const auto n = encode(m, out);
        ASSERT_FALSE(n);
        EXPECT_EQ(n.error().message(), "malformed message: output buffer too small");
    }
}

TEST(Wire, NamesAreCutAtACharacterBoundary) {
    const std::string ascii30(30, 'a');
    const std::string euro = "\xE2\x82\xAC";
    std::string cyrillic40;
    for (int i = 0; i < 40; ++i) cyrillic40 += "\xD0\x96";
    // Names hold at most 32 bytes, not characters. Thirty letters plus a three-byte euro sign make
    // 33, and cutting at 32 would split the sign, so it is dropped whole. The Cyrillic letters
    // take two bytes each, so exactly 16 fit.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {ascii30 + euro, ascii30},
        {cyrillic40, cyrillic40.substr(0, 32)},
        {std::string(32, 'x'), std::string(32, 'x')},
        {std::string(33, 'x'), std::string(32, 'x')},
        {"", ""},
    };
    for (const auto& [name, kept] : cases) {
        const Bytes b = JoinRequest{1, name}.encode();
        // Stops the test on a wrong size, since the lines below index the header and read the name
        // from byte 2.
        ASSERT_EQ(b.size(), 2 + kept.size());
        EXPECT_EQ(b[0], 1);
        EXPECT_EQ(b[1], kept.size());
        EXPECT_EQ(std::string(b.begin() + 2, b.end()), kept);
    }
}

TEST(Wire, WelcomeReadsBackAndRejectsBadNames) {
    const Welcome w{1, 3, RoomMode::SpeakerTiles, 32000, 0xDEADBEEF, 40, "Kitchen \xE2\x82\xAC"};
    const Bytes b = w.encode();
    // The fixed part is 14 bytes and ends with the name length; this name takes 11 bytes because
    // its euro sign needs three.
    EXPECT_EQ(b.size(), 14 + w.room_name.size());
    const auto back = Welcome::decode(b);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->node_id, 3);
    EXPECT_EQ(back->mode, RoomMode::SpeakerTiles);
    EXPECT_EQ(back->sample_rate, 32000u);
    EXPECT_EQ(back->room_id, 0xDEADBEEFu);
    EXPECT_EQ(back->reference_lead_ms, 40);
    EXPECT_EQ(back->room_name, w.room_name);

    // A default Welcome has an empty name, so its last byte is the name length. Setting it to 33
    // and adding all 33 bytes leaves the name limit as the only defect.
    Bytes long_name = Welcome{}.encode();
    long_name.back() = 33;
    long_name.resize(long_name.size() + 33, 'a');
    Bytes bad_utf8 = Welcome{}.encode();
    bad_utf8.back() = 2;
    // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte.
    bad_utf8.push_back(0xC3);
    bad_utf8.push_back(0x28);
    Bytes trailing = b;
    trailing.push_back(0);
    const std::vector<std::pair<Bytes, std::string>> cases = {
        {{1, 1}, "truncated"},
        {{1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "unknown mode"},
        {{1, 1, 1, 0, 0, 0, 0, 0, 0, 0}, "truncated"},
        {{1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "truncated"},
        {{1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 'a'}, "truncated"},
        {long_name, "name too long"},
        {bad_utf8, "name is not UTF-8"},
        {trailing, "trailing bytes"},
    };
    for (const auto& [bytes, text] : cases) {
        const auto r = Welcome::decode(bytes);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().message(), "malformed message: " + text);
    }
}

}  // namespace
}  // namespace room::wire
