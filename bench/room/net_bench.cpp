// The room network thread's cost per step on loopback: an idle host step
// (it runs 2000 times a second), and one 10 ms round of a full room: seven
// members send a microphone frame, the host takes them in and sends one
// playback frame to each, the members take theirs.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <memory>
#include <vector>

#include "room/runtime.hpp"
#include "room/service.hpp"

namespace {

using namespace room;

constexpr std::uint32_t kRoomId = 7;

// Callers pass port 0, so the system picks a free port and runs do not collide; the real one is
// read back with local_address().
std::unique_ptr<link::Link> bound(const std::string& at) {
    return std::make_unique<link::UdpLink>(
        std::move(*link::UdpLink::bind(*secret::SocketAddress::parse(at))));
}

// A host and seven members in one process, joined over loopback UDP. Each service would have a
// thread of its own in use; here round() steps them in turn on one thread, so the order is fixed.
struct Room {
    secret::Psk psk{1};
    std::shared_ptr<service::HostShared> host_shared = std::make_shared<service::HostShared>();
    std::unique_ptr<service::HostService> host;
    std::unique_ptr<runtime::HostAudioPort> host_port;
    std::vector<std::unique_ptr<service::MemberService>> members;
    std::vector<std::unique_ptr<runtime::MemberAudioPort>> member_ports;
    std::uint64_t now = 0;

    Room() {
        auto link = bound("127.0.0.1:0");
        // The address has to be read before the link is moved into the endpoint, since the members
        // need it to reach the host.
        const auto at = link->local_address();
        auto [net, port] = runtime::host_ports(endpoint::HostEndpoint(
            std::move(link), *crypto::Identity::generate(), psk, {kRoomId, 48000, 0, "Bench", 1}));
        host = std::make_unique<service::HostService>(std::move(net), host_shared, nullptr);
        host_port = std::make_unique<runtime::HostAudioPort>(std::move(port));
        // Member i binds to a loopback address ending in i + 2, so the seven end in 2 to 8 and
        // differ from the host and from each other. All use the host's key and room id.
        for (int i = 0; i < 7; ++i) {
            auto [mnet, mport] = runtime::member_ports(
                *endpoint::MemberEndpoint::create(bound(fmt::format("127.0.0.{}:0", i + 2)), psk, kRoomId, at,
                                                  std::nullopt, fmt::format("m{}", i)));
            members.push_back(std::make_unique<service::MemberService>(
                std::move(mnet), std::make_shared<service::MemberShared>(), nullptr));
            member_ports.push_back(std::make_unique<runtime::MemberAudioPort>(std::move(mport)));
        }
        // Rounds without traffic carry the join messages back and forth: 20 rounds are 200 ms on
        // the simulated clock.
        for (int i = 0; i < 20; ++i) round(false);
        for (auto& p : member_ports)
            p->connected = true;  // the processing side would set it from the Welcome
    }

    // Members step twice. The first step sends their frames, the host's step takes them in and
    // sends playback, and the second step receives it within the same round.
    void round(bool traffic) {
        now += 10'000;
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (traffic)
                member_ports[i]->send(wire::MicFrame{static_cast<std::uint8_t>(i + 1), {}, 1, 0, {}, pcm()});
            members[i]->step(now);
        }
        if (traffic)
            host_port->send({wire::PlaybackFrame{1, 0, 0, wire::RoomMode::SingleAudio, 0, pcm()}, true, 0});
        host->step(now);
        for (auto& m : members) m->step(now);
    }

    static wire::Pcm pcm() {
        wire::Pcm p;
        p.count = wire::kMaxSamples;
        return p;
    }
};

void BM_IdleHostStep(benchmark::State& state) {
    Room room;
    // Adding 500 microseconds per step matches 2000 steps a second. Only the host is stepped.
    for (auto _ : state) room.host->step(room.now += 500);
}
BENCHMARK(BM_IdleHostStep);

void BM_FullRoomRound(benchmark::State& state) {
    Room room;
    // A room that is not full would give a cheaper round and a misleading time. After the skip the
    // loop below does not run.
    if (room.host->net().endpoint.occupied() != 7) state.SkipWithError("the members did not join");
    for (auto _ : state) {
        room.round(true);
        state.PauseTiming();
        // The processing threads' side: empty the rings toward them.
        struct Drop {
            // The host's drain names the sender first and the member's does not, so both overloads
            // are needed for one sink to serve both.
            void on_message(std::uint8_t, const wire::Message&, std::uint64_t) {}
            void on_message(const wire::Message&, std::uint64_t) {}
            void member_joined(std::uint8_t, std::uint64_t) {}
            void member_left(std::uint8_t) {}
            void apply_welcome(std::uint8_t, std::uint8_t) {}
        } drop;
        // Without this the frames of each round would pile up in the rings, as no processing
        // thread takes them here.
        room.host_port->drain(drop, room.now);
        for (auto& p : room.member_ports) p->drain_inner(drop);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_FullRoomRound);

}  // namespace
