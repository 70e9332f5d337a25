// Our room handshake and transport against an independent Noise
// implementation (python3-dissononce), driven as a child process over pipes.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "room/crypto.hpp"

namespace room::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string hex(std::span<const std::uint8_t> b) {
    std::string s;
    for (const auto x : b) s += fmt::format("{:02x}", x);
    return s;
}

// Each two digits make one byte, so "0aff" gives 10 and 255. A lone digit at the end is dropped,
// since the loop needs a full pair, and std::stoi throws on a pair such as "zz".
Bytes unhex(std::string_view s) {
    Bytes b;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2)
        b.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
    return b;
}

// The peer program with a line protocol on its standard input and output.
class Peer {
public:
    // The arguments come by value because execv wants pointers to mutable characters, which
    // a.data() gives only on strings of our own.
    explicit Peer(std::vector<std::string> args) {
        int to_child[2], from_child[2];
        // With O_CLOEXEC the four pipe ends vanish from the child at execv. The copies made by
        // dup2 do not inherit the flag, so the peer keeps just its standard input and output. If
        // it also held the writing end of its own input, it would never see that input end.
        EXPECT_EQ(pipe2(to_child, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(from_child, O_CLOEXEC), 0);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(to_child[0], 0);
            dup2(from_child[1], 1);
            std::vector<char*> argv;
            static std::string python = "/usr/bin/python3";
            argv.push_back(python.data());
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only if execv fails. _exit skips the exit handlers and stdio buffers copied
            // from the test process; the parent then reads end of file, which next() turns into
            // the tag "EOF".
            _exit(127);
        }
        // The parent gives up the child's ends. If it kept the writing end of from_child, getline
        // would block forever after the peer exits instead of reporting end of file.
        close(to_child[0]);
        close(from_child[1]);
        in_ = fdopen(to_child[1], "w");
        out_ = fdopen(from_child[0], "r");
    }
    // Closing in_ flushes the "Q" line and ends the peer's input, so this must come before
    // waitpid, which would otherwise wait for a peer that is itself waiting for a line. The wait
    // reaps the child; its exit status is not checked.
    ~Peer() {
        std::fputs("Q\n", in_);
        std::fclose(in_);
        std::fclose(out_);
        int status = 0;
        waitpid(pid_, &status, 0);
    }

    void send(std::string_view tag, std::span<const std::uint8_t> data) {
        std::fprintf(in_, "%.*s %s\n", static_cast<int>(tag.size()), tag.data(), hex(data).c_str());
        // A stream on a pipe is fully buffered. Without the flush the line could stay here while
        // both processes wait for each other.
        std::fflush(in_);
    }
    // The next line; its tag and data.
    std::pair<std::string, Bytes> next() {
        char* line = nullptr;
        std::size_t cap = 0;
        // getline allocates the buffer, which is freed below even when nothing was read. End of
        // file and read errors both become the tag "EOF", so a dead peer shows up as a wrong tag
        // in expect().
        const ssize_t n = getline(&line, &cap, out_);
        std::string text = n > 0 ? std::string(line, static_cast<std::size_t>(n)) : "EOF";
        std::free(line);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        const auto space = text.find(' ');
        if (space == std::string::npos) return {text, {}};
        // Checked before the decoding below, because whatever follows FAIL need not be hex digits
        // and could make unhex throw.
        if (text.starts_with("FAIL")) return {"FAIL", {}};
        return {text.substr(0, space), unhex(text.substr(space + 1))};
    }
    // A wrong tag fails the test but does not stop it; the caller goes on with the data that came,
    // which is empty at end of file.
    Bytes expect(const std::string& tag) {
        auto [got, data] = next();
        EXPECT_EQ(got, tag);
        return data;
    }

private:
    pid_t pid_ = -1;
    FILE* in_ = nullptr;
    FILE* out_ = nullptr;
};

// Seed 1 gives the bytes 7, 8, 9 and so on, seed 2 starts at 14. Different seeds of this file
// therefore differ in every byte, and equal seeds give both sides the same key.
secret::Psk psk_of(std::uint8_t seed) {
    secret::Psk k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed * 7 + i);
    return k;
}

constexpr std::uint32_t kRoom = 0x5EED1234;
constexpr std::uint32_t kId = 0x0BADCAFE;

// The room id reaches the peer only inside the prologue, so a test makes the two sides disagree by
// passing another id here. The payload for message three is an optional last argument, left out
// when empty.
std::vector<std::string> peer_args(const char* role, const secret::Psk& psk, std::uint32_t room,
                                   const Bytes& payload3 = {}) {
    const auto pro = prologue(room);
    std::vector<std::string> args = {ROOM_NOISE_PEER, role, hex(psk), hex(pro)};
    if (!payload3.empty()) args.push_back(hex(payload3));
    return args;
}

// The peer handles bare Noise messages, so our framing comes off first: 5 bytes for a handshake
// packet, 13 for a transport packet. The packet must be at least that long.
Bytes strip(const Bytes& packet, std::size_t header) {
    return Bytes(packet.begin() + static_cast<std::ptrdiff_t>(header), packet.end());
}

// Builds the 13-byte header by hand: the type, the id in 4 bytes and the counter in 8, both with
// the high byte first. The id 0x0BADCAFE becomes 0B AD CA FE.
Bytes transport_packet(std::uint32_t id, std::uint64_t counter, const Bytes& ciphertext) {
    Bytes p(13);
    p[0] = kTransport;
    for (int i = 0; i < 4; ++i) p[1 + i] = static_cast<std::uint8_t>(id >> (24 - 8 * i));
    for (int i = 0; i < 8; ++i) p[5 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
    p.insert(p.end(), ciphertext.begin(), ciphertext.end());
    return p;
}

// Three messages each way through the session, checked on the other side.
void exchange_transport(Peer& peer, Session& ours) {
    for (int i = 0; i < 3; ++i) {
        // Length and fill both change with i (100 bytes of 0x41, then 101 of 0x42), so a repeated
        // or swapped message cannot compare equal.
        const Bytes plain(static_cast<std::size_t>(100 + i), static_cast<std::uint8_t>(0x41 + i));
        Bytes packet(1264);
        const auto n = ours.seal(plain, packet);
        ASSERT_TRUE(n);
        packet.resize(*n);
        peer.send("D", strip(packet, 13));
        EXPECT_EQ(peer.expect("T"), plain);

        peer.send("E", plain);
        // The peer encrypts its first message under nonce 0 and counts up, so the header must
        // carry the same number i for open() to decrypt it. This works only on a fresh session.
        const Bytes theirs =
            transport_packet(ours.session_id(), static_cast<std::uint64_t>(i), peer.expect("C"));
        Bytes out(1264);
        const auto got = ours.open(theirs, out);
        ASSERT_TRUE(got) << "message " << i;
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*got)), plain);
    }
}

TEST(NoiseInterop, OurMemberJoinsTheirHost) {
    const Identity member = *Identity::generate();
    Peer peer(peer_args("responder", psk_of(1), kRoom));
    const Bytes host_static = peer.expect("S");
    auto client = ClientHandshake::start(member, psk_of(1), kRoom, kId);
    ASSERT_TRUE(client);
    peer.send("M", strip(client->packet(), 5));
    const Bytes m2 = hs_packet(kHandshake2, kId, peer.expect("M"));
    primitives::Key host_key{};
    std::copy(host_static.begin(), host_static.end(), host_key.begin());
    const wire::JoinRequest request{1, "Ann's laptop"};
    // The fingerprint comes from the key the peer printed at its start, so the handshake runs with
    // an expected host. The call consumes the client and returns the session together with packet
    // three.
    auto m3 = std::move(*client).on_hs2(m2, request, secret::fingerprint_of(host_key));
    ASSERT_TRUE(m3) << m3.error().message();
    peer.send("M", strip(m3->second, 5));
    EXPECT_EQ(peer.expect("P"), request.encode());
    peer.expect("DONE");
    EXPECT_EQ(m3->first.remote_static(), host_key);
    exchange_transport(peer, m3->first);
}

TEST(NoiseInterop, TheirMemberJoinsOurHost) {
    const Identity host = *Identity::generate();
    const wire::JoinRequest request{1, "Bob"};
    Peer peer(peer_args("initiator", psk_of(2), kRoom, request.encode()));
    const Bytes member_static = peer.expect("S");
    const Bytes m1 = hs_packet(kHandshake1, kId, peer.expect("M"));
    auto pending = HostHandshake::accept(host, psk_of(2), kRoom, m1);
    ASSERT_TRUE(pending) << pending.error().message();
    peer.send("M", strip(pending->packet(), 5));
    const Bytes m3 = hs_packet(kHandshake3, kId, peer.expect("M"));
    // As initiator the peer is finished once it has written message three, so DONE can be read
    // before our host has processed that message.
    peer.expect("DONE");
    auto done = std::move(*pending).finish(m3);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(done->second.name, "Bob");
    EXPECT_EQ(Bytes(done->first.remote_static().begin(), done->first.remote_static().end()), member_static);
    exchange_transport(peer, done->first);
}

// The pre-shared key first matters in message three: messages one and two pass here although the
// sides hold keys from seeds 3 and 4. Only the reader of message three can notice the difference.
TEST(NoiseInterop, WrongCodeFailsAtMessageThreeInBothRoles) {
    {
        const Identity host = *Identity::generate();
        Peer peer(peer_args("initiator", psk_of(3), kRoom, wire::JoinRequest{1, "Eve"}.encode()));
        peer.expect("S");
        auto pending =
            HostHandshake::accept(host, psk_of(4), kRoom, hs_packet(kHandshake1, kId, peer.expect("M")));
        ASSERT_TRUE(pending);
        peer.send("M", strip(pending->packet(), 5));
        const Bytes m3 = hs_packet(kHandshake3, kId, peer.expect("M"));
        const auto done = std::move(*pending).finish(m3);
        ASSERT_FALSE(done);
        EXPECT_TRUE(done.error().is<error::HandshakeFailed>());
    }
    {
        const Identity member = *Identity::generate();
        Peer peer(peer_args("responder", psk_of(3), kRoom));
        peer.expect("S");
        auto client = ClientHandshake::start(member, psk_of(4), kRoom, kId);
        peer.send("M", strip(client->packet(), 5));
        auto m3 = std::move(*client).on_hs2(hs_packet(kHandshake2, kId, peer.expect("M")), {1, "Eve"},
                                            std::nullopt);
        // Our member writes message three without an error, since nothing it has read so far
        // depended on the key. The refusal appears at the peer.
        ASSERT_TRUE(m3);
        peer.send("M", strip(m3->second, 5));
        EXPECT_EQ(peer.next().first, "FAIL");
    }
}

// Both sides share the key, and only the room id in the prologue differs. The handshake hash
// covers the prologue, so the reader of message one already rejects it.
TEST(NoiseInterop, WrongRoomIdFailsAtMessageOneInBothRoles) {
    {
        const Identity host = *Identity::generate();
        Peer peer(peer_args("initiator", psk_of(5), kRoom + 1));
        peer.expect("S");
        const auto pending =
            HostHandshake::accept(host, psk_of(5), kRoom, hs_packet(kHandshake1, kId, peer.expect("M")));
        ASSERT_FALSE(pending);
        EXPECT_TRUE(pending.error().is<error::HandshakeFailed>());
    }
    {
        const Identity member = *Identity::generate();
        Peer peer(peer_args("responder", psk_of(5), kRoom + 1));
        peer.expect("S");
        auto client = ClientHandshake::start(member, psk_of(5), kRoom, kId);
        peer.send("M", strip(client->packet(), 5));
        EXPECT_EQ(peer.next().first, "FAIL");
    }
}

}  // namespace
}  // namespace room::crypto
