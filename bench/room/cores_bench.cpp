// Per-hop cost of the room cores at 48 kHz: the host with seven members
// sending scripted microphone frames (single audio: the automix; speaker
// tiles: the playback remover and the floor), and one member. Each hop is
// timed on its own; median and p99 are reported against the 10 ms hop.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "room/host.hpp"
#include "room/member.hpp"

namespace {

using namespace room;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kFrame = kRate / 100;

config::RoomConfig room_config() {
    config::RoomConfig c;
    c.sample_rate = kRate;
    return c;
}

// The caller keeps the phase between calls, so a tone runs on from one hop to the next without a
// jump. Each source therefore needs a phase of its own.
void tone(std::span<float> out, double freq, double& phase, float amplitude) {
    for (float& x : out) {
        x = amplitude * static_cast<float>(std::sin(phase));
        phase += 2.0 * std::numbers::pi * freq / kRate;
    }
}

// Median and p99 of the timed hops, in microseconds.
void report(benchmark::State& state, std::vector<double>& hop_us) {
    // Without this return an empty list would be indexed below. The list is sorted in place, so
    // the hops lose their time order.
    if (hop_us.empty()) return;
    std::sort(hop_us.begin(), hop_us.end());
    state.counters["median_us"] = hop_us[hop_us.size() / 2];
    // With 1000 hops this reads index 990, and with a single hop index 0.
    state.counters["p99_us"] = hop_us[std::min(hop_us.size() - 1, hop_us.size() * 99 / 100)];
}

// The script lambda prepares a hop's input and core_hop does the measured work. The library's own
// time column covers both, while the median and p99 counters cover core_hop alone.
void BM_HostHopSevenMembers(benchmark::State& state) {
    const auto mode = static_cast<std::uint8_t>(state.range(0));
    const auto config = room_config();
    auto host = *host::HostCore::build(config, mode, chain::MicChain::external(config),
                                       remover::RemoverConfig{}, floor::FloorConfig{});
    std::vector<float> call(kFrame), speaker(kFrame), out(kFrame), mic(kFrame);
    // Slot 0 is the call, slots 1 to 7 are the members by id, and slot 8 is the host's microphone.
    std::vector<double> phases(9, 0.0);
    std::vector<float> member_mic(kFrame);
    const auto send = [](const host::Target&, const wire::Message& m) { benchmark::DoNotOptimize(&m); };
    std::uint64_t now = 0;
    for (std::uint8_t n = 1; n <= 7; ++n) host.member_joined(n, now);
    std::uint16_t seq = 0;
    std::vector<double> hop_us;
    hop_us.reserve(1 << 20);

    // Eight entries, so that a member's id from 1 to 7 is also its index; entry 0 is not used.
    std::vector<wire::Message> frames(8);
    // What the members and the call give this hop (not timed).
    const auto script = [&] {
        // Time is in microseconds, so one hop adds 10 ms.
        now += 10000;
        for (std::uint8_t n = 1; n <= 7; ++n) {
            wire::MicFrame& f = frames[n].emplace<wire::MicFrame>();
            f.node = n;
            f.sequence = seq;
            // The timestamp counts samples, not time: sequence 3 gives 1440.
            f.timestamp = static_cast<std::uint32_t>(seq) * kFrame;
            // The talkers change every 200 hops: first members 3 and 6, then 2 and 5, then 1, 4
            // and 7, and round again.
            const bool talking = (seq / 200 + n) % 3 == 0;
            tone(member_mic, 200.0 + 60.0 * n, phases[n], talking ? 0.1f : 0.001f);
            // The first value agrees with the tone made above: a sine of amplitude 0.1 has an RMS
            // level of about -23 dB, and one of 0.001 about -63 dB. Change the amplitudes and
            // these levels together.
            f.meta = {talking ? -23.0f : -63.0f, -70.0f, 0.3f};
            f.flags.voice = talking;
            f.pcm.count = kFrame;
            for (std::size_t i = 0; i < kFrame; ++i) {
                f.pcm.samples[i] = static_cast<std::int16_t>(std::lround(member_mic[i] * 32767.0f));
            }
        }
        ++seq;
        tone(call, 150.0, phases[0], 0.2f);
        tone(mic, 1000.0, phases[8], 0.05f);
    };
    // The processing thread's host hop: the drain (one frame from every member;
    // three of them talk at a time), then the core's steps.
    const auto core_hop = [&] {
        // The frames are given an arrival time 3 ms before this hop.
        for (std::uint8_t n = 1; n <= 7; ++n) host.on_message(n, frames[n], now - 3000);
        // Playback comes first because mark_echo below compares the microphone with
        // host.playback() of this same hop. The features and the microphone samples are then
        // handed over before output_stage.
        host.process_playback(now, call, speaker, send);
        auto features = host.mic_chain().extractor().process(mic);
        host.mic_chain().mark_echo(mic, host.playback(), features);
        host.set_own_features(features);
        std::copy(mic.begin(), mic.end(), host.own_microphone().begin());
        host.output_stage(out, send);
        // Every tenth hop also pays for telemetry. That is enough hops to show in the p99, though
        // it hardly moves the median.
        if (seq % 10 == 0) benchmark::DoNotOptimize(host.telemetry());
    };
    for (int i = 0; i < 300; ++i) {  // buffers playing, floor and remover warmed up
        script();
        core_hop();
    }

    for (auto _ : state) {
        script();
        const auto t0 = Clock::now();
        core_hop();
        hop_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    report(state, hop_us);
}
BENCHMARK(BM_HostHopSevenMembers)
    ->Arg(host::kSingleAudio)
    ->Arg(host::kSpeakerTiles)
    ->Unit(benchmark::kMicrosecond);

// The member's counterpart of the host benchmark: one playback frame from the host comes in and
// one microphone hop goes out. Again only core_hop is inside the clock readings.
void BM_MemberHop(benchmark::State& state) {
    const auto mode = static_cast<std::uint8_t>(state.range(0));
    auto config = room_config();
    config.jitter_target_ms = 10.0f;
    auto member = *member::MemberCore::new_external(config, 3, mode);
    member.apply_welcome(3, mode);
    std::vector<float> playback(kFrame), mic(kFrame), out(kFrame), host_audio(kFrame);
    double host_phase = 0.0, mic_phase = 0.0;
    const auto send = [](const wire::Message& m) { benchmark::DoNotOptimize(&m); };
    std::uint64_t now = 0;
    std::uint16_t seq = 0;
    std::vector<double> hop_us;
    hop_us.reserve(1 << 20);

    wire::Message message;
    const auto script = [&] {
        now += 10000;
        wire::PlaybackFrame& p = message.emplace<wire::PlaybackFrame>();
        p.sequence = seq;
        p.timestamp = static_cast<std::uint32_t>(seq) * kFrame;
        p.mode = mode == 2 ? wire::RoomMode::SpeakerTiles : wire::RoomMode::SingleAudio;
        // Bit 3 stands for the id this member was created with. It is set for hops 0 to 99, clear
        // for 100 to 199, and so on, and the floor value below changes at the same hops.
        p.node_mask = (seq / 100) % 2 == 0 ? 0b1000 : 0;  // the floor comes and goes
        p.floor = static_cast<std::uint8_t>(seq / 100);
        tone(host_audio, 300.0, host_phase, 0.2f);
        p.pcm.count = kFrame;
        for (std::size_t i = 0; i < kFrame; ++i) {
            p.pcm.samples[i] = static_cast<std::int16_t>(std::lround(host_audio[i] * 32767.0f));
        }
        ++seq;
        tone(mic, 700.0, mic_phase, 0.1f);
    };
    const auto core_hop = [&] {
        // The frame is delivered before the pull, so the buffer gains one frame and gives up one
        // in each hop. The pulled playback is then the reference for mark_echo.
        member.on_message(message, now - 4000);
        member.playback_buffer().pull(playback);
        auto f = member.mic_chain().extractor().process(mic);
        member.mic_chain().mark_echo(mic, playback, f);
        std::copy(mic.begin(), mic.end(), member.own_microphone().begin());
        member.emit(f, now, out, send);
        if (seq % 10 == 0) benchmark::DoNotOptimize(member.stats());
    };
    for (int i = 0; i < 300; ++i) {
        script();
        core_hop();
    }

    // Filling the frame and making the tones stay outside the two clock readings.
    for (auto _ : state) {
        script();
        const auto t0 = Clock::now();
        core_hop();
        hop_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    report(state, hop_us);
}
BENCHMARK(BM_MemberHop)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace
