/*
 * Drives a whole block processor with synthetic signals and checks its contract: untouched capture
 * before any render, one block of latency, no allocation once warmed up, and independence between
 * instances. Feed supplies the signals and makes the calls in the required order, render before
 * the capture that holds its echo.
 */
#include "echowell_aec3/block_processor.hpp"

#include <gtest/gtest.h>

#include <random>

#include "echo_scenario.hpp"
#include "vlmx/testing/alloc_counter.hpp"

namespace {

using echowell_aec3::block::Block;
using echowell_aec3::block_processor::BlockProcessor;
using echowell_aec3::config::EchoCanceller3Config;
using namespace echo_scenario;

BlockProcessor make_processor() {
    return BlockProcessor::with_backend(echowell_simd::kVectorBackend, EchoCanceller3Config{}, kRate, 1, 1);
}

// Feeds `blocks` blocks of render noise and its echo plus a near-end talker.
class Feed {
public:
    // Consecutive seeds keep the far end, the talker and the room unrelated. The echo starts 700
    // samples late, almost 11 blocks of 64.
    explicit Feed(std::uint32_t seed)
        : far_(Source::Kind::White, seed, 2000.0f),
          near_(Source::Kind::SpeechShaped, seed + 1, 300.0f),
          path_(room_response(seed + 2, 0.1f, 1024), 700) {}

    void block(BlockProcessor& bp, Block& capture, Block* linear) {
        for (std::size_t i = 0; i < kBlock; ++i) {
            const float x = far_.next();
            render_.view(0, 0)[i] = x;
            capture.view(0, 0)[i] = path_.push(x) + near_.next();
        }
        bp.buffer_render(render_);
        // The copy must come first, because process_capture replaces the capture with its output.
        if (linear) linear->assign(capture);
        bp.process_capture(false, false, linear, capture);
    }

private:
    Source far_, near_;
    EchoPath path_;
    Block render_{1, 1};
};

TEST(BlockProcessor, CaptureBeforeAnyRenderPassesUntouched) {
    auto bp = make_processor();
    // Two different fill values, so that a write to either block, or a copy between them, would
    // show.
    Block capture(1, 1, 123.0f), linear(1, 1, -5.0f);
    bp.process_capture(false, false, &linear, capture);
    for (float v : capture.all()) EXPECT_EQ(v, 123.0f);
    for (float v : linear.all()) EXPECT_EQ(v, -5.0f);
}

TEST(BlockProcessor, WithSilentRenderTheOutputIsTheCaptureOneBlockLate) {
    auto bp = make_processor();
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, 3000.0f);
    Block render(1, 1), capture(1, 1), previous(1, 1);
    for (int b = 0; b < 300; ++b) {
        for (float& v : capture.all()) v = noise(rng);
        // Keeps the raw input, as processing overwrites capture in place and the next round
        // compares against it.
        Block input(1, 1);
        input.assign(capture);
        bp.buffer_render(render);
        bp.process_capture(false, false, nullptr, capture);
        // The first block has no predecessor to compare with.
        if (b > 0) {
            for (std::size_t i = 0; i < kBlock; ++i) {
                ASSERT_NEAR(capture.view(0, 0)[i], previous.view(0, 0)[i], 0.05f) << b << " " << i;
            }
        }
        previous.assign(input);
    }
}

TEST(BlockProcessor, AllocatesNothingPerBlockAfterConstruction) {
    auto bp = make_processor();
    Feed feed(1);
    Block capture(1, 1), linear(1, 1);
    for (int b = 0; b < 700; ++b) feed.block(bp, capture, &linear);  // through the initial phase
    // Counting starts only here, so allocations made during construction and the 700 warm-up
    // blocks are left out.
    vlmx::testing::AllocationScope scope;
    // Alternates calls with and without a linear output, covering both paths.
    for (int b = 0; b < 2000; ++b) feed.block(bp, capture, b % 2 ? &linear : nullptr);
    EXPECT_EQ(scope.count(), 0u);
}

TEST(BlockProcessor, InstancesShareNoState) {
    // One processor alone, and the same one built after another that runs
    // interleaved with it on other signals, give identical output.
    auto alone = make_processor();
    auto first = make_processor();
    auto second = make_processor();
    // Equal seeds give alone and second the same signals, while seed 9 gives first different ones
    // that would disturb second through any shared state.
    Feed feed_alone(3), feed_second(3), feed_first(9);
    Block a(1, 1), b(1, 1), c(1, 1);
    for (int block = 0; block < 800; ++block) {
        feed_alone.block(alone, a, nullptr);
        feed_first.block(first, c, nullptr);
        feed_second.block(second, b, nullptr);
        for (std::size_t i = 0; i < kBlock; ++i) ASSERT_EQ(a.view(0, 0)[i], b.view(0, 0)[i]) << block;
    }
}

}  // namespace
