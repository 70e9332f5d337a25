// The room's build, handle and per-hop processing, with a host and a member
// on this machine's loopback (ephemeral ports) and the hops run by the test.
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio_engine/room/control.hpp"
#include "room/link.hpp"
#include "support.hpp"
#include "vlmx/testing/alloc_counter.hpp"

namespace {

using namespace std::chrono_literals;
using namespace audio_engine::room;
using audio_engine::error::EngineError;

// The text must be a valid address, since the parse result is dereferenced unchecked. Port 0 asks
// the system for a free port, so tests can run side by side.
SocketAddress addr(const std::string& text) { return *SocketAddress::parse(text); }

// Mode 0 is single audio and mode 1 speaker tiles, the same numbers that status().mode reports.
RoomEngineConfig host_config(std::uint8_t mode = 0) {
    return RoomEngineConfig::with_role("Desk", addr("127.0.0.1:0"), role::Host{mode, std::nullopt});
}

// The code is well formed but belongs to no host, so this suits tests whose build fails before
// anyone is joined. RoomPair takes its code from the host's invite instead.
RoomEngineConfig member_config(const SocketAddress& host) {
    return RoomEngineConfig::with_role(
        "Ann", addr("127.0.0.1:0"),
        role::Member{host, *room::secret::RoomCode::parse("ABCD-EFGH"), std::nullopt});
}

std::expected<RoomParts, EngineError> build(const RoomEngineConfig& config, std::uint64_t hop = 480) {
    return control::build(config, hop, {}, [] { return false; });
}

audio_core::pipeline::Pipeline echo_pipeline() {
    audio_core::pipeline::PipelineConfig config;
    config.mode =
        audio_core::pipeline::PipelineMode::named(audio_core::pipeline::PipelineMode::Kind::Original);
    config.echo = audio_core::pipeline::EchoConfig{1.0f, true};
    return std::move(*audio_core::pipeline::Pipeline::create(config, nullptr));
}

// The buffers are sized once and reused, so run() adds no allocation of its own to the count in
// HopsAllocateNothing. `in` stays silent unless a test fills it, and keeps its contents from one
// hop to the next.
struct Hop {
    std::vector<float> in = std::vector<float>(480, 0.0f), processed = std::vector<float>(480),
                       out = std::vector<float>(480);
    void run(dsp::RoomDsp& room, audio_core::pipeline::Pipeline& pipeline) {
        room.process_hop(pipeline, std::nullopt, in, processed, out);
    }
};

// Gives "built" on success, so a single comparison covers both outcomes and a mismatch prints the
// actual error.
std::string failure_of(const std::expected<RoomParts, EngineError>& parts) {
    return parts ? std::string("built") : parts.error().message();
}

TEST(RoomBuild, RefusesWhatARoomCannotRunOn) {
    // 441 samples are 10 ms at 44.1 kHz but only about 9.2 ms at 48 kHz.
    EXPECT_EQ(failure_of(build(host_config(), 441)),
              "engine start-up failed: Room modes need a processing frame of 10 ms (480 samples at 48 kHz).");
    auto odd = host_config();
    odd.sample_rate = 44100;
    EXPECT_EQ(failure_of(build(odd)),
              "engine start-up failed: The room's sample rate must be 16000, 32000 or 48000 Hz.");
    for (std::uint32_t rate : {16000u, 32000u, 48000u}) {
        auto ok = host_config();
        ok.sample_rate = rate;
        EXPECT_EQ(failure_of(build(ok)), "built") << rate;
    }
    EXPECT_EQ(failure_of(build(member_config(addr("8.8.8.8:47600")))),
              "engine start-up failed: The host's address is not on the local network. Rooms work on a local "
              "network only.");
}

TEST(RoomBuild, AMemberGivesUpAfterThreeSecondsWithoutAnswer) {
    auto silent = room::link::UdpLink::bind(addr("127.0.0.1:0"));
    ASSERT_TRUE(silent);
    // The socket was bound to port 0, so the real port has to be read back before a member can be
    // pointed at it.
    const auto host = silent->local_address();
    const auto begin = std::chrono::steady_clock::now();
    const auto parts = build(member_config(host));
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(failure_of(parts),
              "engine start-up failed: No answer from the host at " + host.to_string() +
                  ". Check the address, that both laptops are on the same network, and that the network lets "
                  "laptops talk to each other.");
    EXPECT_GE(took, 3s);
    // One probe at once, then one every 250 ms.
    std::array<std::uint8_t, 64> buffer{};
    // The probes queue in the bound socket while build() blocks, so they can be counted
    // afterwards. Sends at 0, 250, ... 2750 ms make 12, or 13 with one at 3000 ms; the bounds
    // leave one to spare on either side.
    int probes = 0;
    while (silent->recv(buffer)) ++probes;
    EXPECT_GE(probes, 11);
    EXPECT_LE(probes, 14);
}

TEST(RoomHandle, AHostShowsItsCodeAndNameAndClosesOnce) {
    auto config = host_config();
    // A name of nothing but spaces counts as missing, and the host's own name "Desk" takes its
    // place.
    config.room_name = "   ";
    auto parts = build(config);
    ASSERT_TRUE(parts) << failure_of(parts);
    EXPECT_TRUE(parts->wants_reference);
    auto& handle = *parts->handle;
    EXPECT_EQ(handle.room_name(), "Desk");
    const auto status = handle.status();
    ASSERT_TRUE(status.code);
    // Four characters, a hyphen and four more: 4 + 1 + 4 = 9, with the hyphen at index 4.
    ASSERT_EQ(status.code->size(), 9u);
    EXPECT_EQ((*status.code)[4], '-');
    ASSERT_TRUE(status.invite);
    EXPECT_TRUE(status.invite->starts_with("vlmxroom://join?"));
    // The host is a row in its own list, so an otherwise empty room has one member.
    EXPECT_EQ(status.members.size(), 1u);

    handle.close();
    // A second close must do no harm. The handle stays usable for status() afterwards, while
    // requests that would change the room fail with NotInRoom.
    handle.close();
    EXPECT_EQ(handle.status().state, RoomLinkState::Closed);
    const auto refused = handle.set_mode(true);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<EngineError::NotInRoom>());
    const auto not_removed = handle.remove_member(1);
    ASSERT_FALSE(not_removed);
    EXPECT_TRUE(not_removed.error().is<EngineError::NotInRoom>());
}

TEST(RoomHandle, ARoomNameWithSpacesIsUsedAsTyped) {
    auto config = host_config(1);
    config.room_name = " Lab ";
    auto parts = build(config);
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->handle->room_name(), " Lab ");
    // Speaker tiles do without the reference that the single-audio host above asks for.
    EXPECT_FALSE(parts->wants_reference);
}

// A host and a member joined over loopback, their hops run here in turn.
class RoomPair : public testing::Test {
protected:
    // The host comes first because the member needs its bound port and the code from its invite.
    // No hops run yet, so joining must not depend on them. A failed ASSERT here keeps the test
    // body from running on empty optionals.
    void SetUp() override {
        auto host = build(host_config());
        ASSERT_TRUE(host) << failure_of(host);
        host_ = std::move(*host);
        const auto bound = host_->handle->status().host_address;
        auto code = room::secret::Invite::parse(*host_->handle->status().invite)->code;
        auto config = RoomEngineConfig::with_role(
            "Ann", addr("127.0.0.1:0"),
            role::Member{addr(*bound), *room::secret::RoomCode::parse(code), std::nullopt});
        auto member = build(config);
        ASSERT_TRUE(member) << failure_of(member);
        member_ = std::move(*member);
    }

    // Runs `hops` hops of both sides at the real pace; the member's microphone plays a sine.
    void run(int hops) {
        for (int i = 0; i < hops; ++i) {
            for (std::size_t k = 0; k < 480; ++k) {
                // sample_ carries on across hops and calls to keep the sine continuous: 440 Hz
                // makes 4.4 cycles in 480 samples, so starting over each hop would put a jump at
                // every boundary.
                member_hop_.in[k] =
                    0.3f * static_cast<float>(
                               std::sin(2.0 * M_PI * 440.0 * static_cast<double>(sample_++) / 48000.0));
            }
            member_hop_.run(*member_->dsp, member_pipeline_);
            host_hop_.run(*host_->dsp, host_pipeline_);
            // Covers the latest hop alone, so a test that looks for sound has to check after each
            // run(1).
            last_host_rms_ = engine_test::rms(host_hop_.out.data(), 480);
            std::this_thread::sleep_for(10ms);
        }
    }

    std::optional<RoomParts> host_, member_;
    audio_core::pipeline::Pipeline host_pipeline_ = engine_test::make_pipeline();
    audio_core::pipeline::Pipeline member_pipeline_ = echo_pipeline();
    Hop host_hop_, member_hop_;
    std::size_t sample_ = 0;
    double last_host_rms_ = 0.0;
};

TEST_F(RoomPair, TheMembersVoiceReachesTheHostsOutputAndBothListTwoRows) {
    bool heard = false;
    for (int i = 0; i < 200 && !heard; ++i) {
        run(1);
        // The sine's own RMS is 0.3 / √2, about 0.21, so the threshold sits at roughly a tenth of
        // it: clear of silence, yet tolerant of level changes on the way. 200 tries at 10 ms allow
        // about two seconds.
        heard = last_host_rms_ > 0.02;
    }
    EXPECT_TRUE(heard) << "the member's sine never reached the host's output";
    run(30);  // telemetry and snapshots catch up
    const auto host_status = host_->handle->status();
    const auto member_status = member_->handle->status();
    EXPECT_EQ(host_status.state, RoomLinkState::Active);
    EXPECT_EQ(member_status.state, RoomLinkState::Active);
    ASSERT_EQ(host_status.members.size(), 2u);
    // Each side lists itself first, so the other one is at index 1; the size assertion before it
    // guards the index.
    EXPECT_EQ(host_status.members[1].name, "Ann");
    ASSERT_EQ(member_status.members.size(), 2u);
    EXPECT_EQ(member_status.members[1].name, "Desk");
    EXPECT_EQ(member_->dsp->member()->echo_delay(), 3360u);
    // The member's hop passes its echo delay on to the pipeline it is given, so both must show the
    // same figure.
    EXPECT_EQ(member_pipeline_.echo_extra_delay_samples(), 3360u);
    EXPECT_EQ(engine_test::rms(member_hop_.out.data(), 480), 0.0) << "a member is silent in single audio";

    const auto refused = member_->handle->set_mode(true);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<EngineError::NotRoomHost>());
}

TEST_F(RoomPair, TheModeGoesBothWaysAndMovesTheHostsLead) {
    run(5);
    auto& distributor = host_->dsp->host()->core().distributor();
    // Single audio needs no lead at the host; the switch to speaker tiles adds one, and switching
    // back must remove it entirely.
    EXPECT_EQ(distributor.delay(), 0u);
    ASSERT_TRUE(host_->handle->set_mode(true));
    run(1);
    EXPECT_EQ(distributor.delay(), 640u);  // 40 ms at 16 kHz
    // The host changes over within one hop, but the member learns of it over the link, so this
    // polls and runs a hop of both sides on each try.
    EXPECT_TRUE(engine_test::eventually([&] {
        run(1);
        // The member's mode() is one higher than status().mode: 2 here is the 1 checked below, and
        // 1 is single audio.
        return member_->dsp->member()->mode() == 2;
    }));
    EXPECT_EQ(member_pipeline_.echo_extra_delay_samples(), 0u);
    // The status is published separately from the hops' own state, so it gets some time to catch
    // up before it is read.
    run(20);
    EXPECT_EQ(host_->handle->status().mode, 1);
    EXPECT_EQ(member_->handle->status().mode, 1);

    ASSERT_TRUE(host_->handle->set_mode(false));
    run(1);
    EXPECT_EQ(distributor.delay(), 0u);
    EXPECT_TRUE(engine_test::eventually([&] {
        run(1);
        return member_->dsp->member()->mode() == 1;
    }));
    // The echo delay has to come back with single audio, or the member's canceller would stay
    // aligned for speaker tiles.
    EXPECT_EQ(member_pipeline_.echo_extra_delay_samples(), 3360u);
}

TEST_F(RoomPair, TheHostRemovesAMemberAndAMemberCannot) {
    // Asserted, not just expected, because members[1] is read next and exists only once the member
    // has its row.
    ASSERT_TRUE(engine_test::eventually([&] {
        run(1);
        return host_->handle->status().members.size() == 2u;
    }));
    const auto member_id = host_->handle->status().members[1].id;
    const auto refused = member_->handle->remove_member(0);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<EngineError::NotRoomHost>());

    ASSERT_TRUE(host_->handle->remove_member(static_cast<std::uint8_t>(member_id)));
    // The removal takes effect some time after the call returns, so the row is polled for.
    EXPECT_TRUE(engine_test::eventually([&] {
        run(1);
        return host_->handle->status().members.size() == 1u;
    }));
}

TEST_F(RoomPair, HopsAllocateNothing) {
    // About a second of paced hops, so that joining and first-use set-up are over before counting
    // starts.
    run(100);
    // Counts this thread alone, the one that runs the hops; what other threads allocate does not
    // matter here.
    vlmx::testing::watch_current_thread();
    const auto allocations_over = [&](int hops) {
        const std::size_t before = vlmx::testing::watched_allocations();
        // Calls the hops directly instead of through run(): no sleeping, and the member's input
        // repeats the last block of sine. The result is a difference, so each call counts its own
        // hops alone.
        for (int i = 0; i < hops; ++i) {
            member_hop_.run(*member_->dsp, member_pipeline_);
            host_hop_.run(*host_->dsp, host_pipeline_);
        }
        return vlmx::testing::watched_allocations() - before;
    };
    EXPECT_EQ(allocations_over(1000), 0u) << "single audio";
    // The switch itself and the hops after it, while the cores start over.
    ASSERT_TRUE(host_->handle->set_mode(true));
    // set_mode() was called outside the counted span, so it may allocate; the hops that carry out
    // the change may not.
    EXPECT_EQ(allocations_over(50), 0u) << "switching to speaker tiles";
    EXPECT_EQ(allocations_over(1000), 0u) << "speaker tiles";
    ASSERT_TRUE(host_->handle->set_mode(false));
    EXPECT_EQ(allocations_over(50), 0u) << "switching back to single audio";
    // Entering speaker tiles a second time would expose storage that is released on leaving and
    // allocated again on return.
    ASSERT_TRUE(host_->handle->set_mode(true));
    EXPECT_EQ(allocations_over(50), 0u) << "switching again";
}

}  // namespace
