/*
 * Times the room's session cryptography: sealing a packet, opening one, and the whole handshake.
 * join() plays both ends of the handshake in memory and returns a connected pair of sessions. The
 * member's session seals and the host's opens, so packets must come from the same pair.
 */
#include <benchmark/benchmark.h>

#include <vector>

#include "room/crypto.hpp"

namespace {

using namespace room;

constexpr std::size_t kFrame = wire::kMaxMessageSize;  // a 480-sample MicFrame

struct Joined {
    crypto::Session member;
    crypto::Session host;
};

// The messages go in a fixed order: the client's packet, the host's answer, then joined.second,
// which the host needs to finish. Both handshake objects are moved from at their last step and
// give up their sessions.
Joined join() {
    const auto host_id = *crypto::Identity::generate();
    const auto member_id = *crypto::Identity::generate();
    secret::Psk psk{};
    auto client = *crypto::ClientHandshake::start(member_id, psk, 1, 2);
    auto pending = *crypto::HostHandshake::accept(host_id, psk, 1, client.packet());
    auto joined = *std::move(client).on_hs2(pending.packet(), {1, "bench"}, host_id.fingerprint());
    auto admitted = *std::move(pending).finish(joined.second);
    return {std::move(joined.first), std::move(admitted.first)};
}

void BM_Seal974(benchmark::State& state) {
    Joined j = join();
    const std::vector<std::uint8_t> plain(kFrame, 0x5A);
    std::vector<std::uint8_t> out(1264);
    for (auto _ : state) benchmark::DoNotOptimize(j.member.seal(plain, out));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Seal974);

void BM_Open974(benchmark::State& state) {
    Joined j = join();
    const std::vector<std::uint8_t> plain(kFrame, 0x5A);
    // Each packet opens once only: seal a batch, open it, seal the next.
    constexpr std::size_t kBatch = 4096;
    // A sealed packet gets 29 bytes more room than its plain text.
    std::vector<std::vector<std::uint8_t>> packets(kBatch, std::vector<std::uint8_t>(kFrame + 29));
    std::vector<std::uint8_t> out(1264);
    // Starting at the end of the batch makes the first iteration seal one before anything is
    // opened.
    std::size_t next = kBatch;
    for (auto _ : state) {
        if (next == kBatch) {
            state.PauseTiming();
            for (auto& p : packets) (void)j.member.seal(plain, p);
            next = 0;
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(j.host.open(packets[next++], out));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Open974);

void BM_FullHandshake(benchmark::State& state) {
    // Creating both identities is part of this time.
    for (auto _ : state) benchmark::DoNotOptimize(join());
}
BENCHMARK(BM_FullHandshake)->Unit(benchmark::kMillisecond);

}  // namespace
