// The processing thread on its own, with its rings, shared record and
// simulated device ends in the test's hands: the message drain's rules and
// the output target fill as the thread sets it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "../src/worker.hpp"
#include "audio_engine/ref_converter.hpp"
#include "audio_engine/sim.hpp"
#include "support.hpp"

namespace {

using namespace engine_test;
using namespace std::chrono_literals;
using audio_engine::message::Ack;
using audio_engine::message::EngineMsg;
using K = audio_core::pipeline::PipelineMode::Kind;
using Clock = std::chrono::steady_clock;

// The echo reference's hand-over rings, for a thread that has one.
struct ReferenceRings {
    std::shared_ptr<audio_engine::ref_helper::ConverterRing> to_worker =
        std::make_shared<audio_engine::ref_helper::ConverterRing>();
    std::shared_ptr<audio_engine::ref_helper::ConverterRing> from_worker =
        std::make_shared<audio_engine::ref_helper::ConverterRing>();
    std::shared_ptr<audio_engine::ref_helper::HelperFlags> flags =
        std::make_shared<audio_engine::ref_helper::HelperFlags>();
};

// A processing thread over simulated devices, started by hand.
struct Rig {
    std::shared_ptr<audio_engine::message::MessageRing> messages =
        std::make_shared<audio_engine::message::MessageRing>(audio_engine::message::kMessageSlots);
    std::shared_ptr<audio_engine::message::AckRing> acks =
        std::make_shared<audio_engine::message::AckRing>(audio_engine::message::kAckSlots);
    std::shared_ptr<audio_engine::shared::Shared> shared = std::make_shared<audio_engine::shared::Shared>();
    std::shared_ptr<audio_io::ThreadCell> cell = std::make_shared<audio_io::ThreadCell>();
    std::optional<audio_io::capture::CaptureSink> capture;
    std::optional<audio_io::playback::PlaybackSource> playback;
    Clock::time_point started;
    std::thread thread;

    void start(Pipeline pipeline, std::optional<float> target_fill_ms = std::nullopt,
               const ReferenceRings* reference = nullptr) {
        auto config = sim_config();
        config.engine.output_target_fill_ms = target_fill_ms;
        auto built = audio_engine::sim::build(config, pipeline.hop());
        ASSERT_TRUE(built) << built.error().message();
        capture.emplace(std::move(built->capture));
        playback.emplace(std::move(built->playback));
        auto ready = std::make_shared<audio_engine::worker::ReadyChannel>();
        const std::uint64_t hop = pipeline.hop();
        const std::uint64_t latency = pipeline.dry_delay_samples() + pipeline.limiter_lookahead();
        audio_engine::worker::WorkerStart start{
            .pipeline = std::move(pipeline),
            .opener = std::make_unique<audio_engine::devices::OneShot>(std::move(built->setup)),
            .messages = messages,
            .acks = acks,
            .shared = shared,
            .metrics = std::make_shared<diagnostics::Metrics>(),
            .ready = ready,
            .thread = cell,
            .panicked = std::make_shared<std::atomic<bool>>(false),
            .hop = hop,
            .pipeline_latency = latency,
            .realtime = false,
            .warmup_hops = 0,
            .recovery_timeout = config.engine.recovery_timeout,
            .recovery_interval = config.engine.recovery_interval,
            .ref_to_worker = reference ? reference->to_worker : nullptr,
            .ref_from_worker = reference ? reference->from_worker : nullptr,
            .ref_flags = reference ? reference->flags : nullptr,
        };
        started = Clock::now();
        thread = std::thread(
            [start = std::move(start)]() mutable { audio_engine::worker::run_thread(std::move(start)); });
        auto report = ready->receive_for(3s);
        ASSERT_TRUE(report && *report);
    }

    bool done() const { return shared->done.load(); }
    float target_fill_ms() const { return shared->target_fill_ms.load(); }
    double seconds() const { return std::chrono::duration<double>(Clock::now() - started).count(); }
    void sleep_until(double seconds) const {
        std::this_thread::sleep_until(started + std::chrono::duration<double>(seconds));
    }

    void stop() {
        shared->stop.store(true);
        if (audio_io::ThreadHandle* h = cell->get()) h->unpark();
        if (thread.joinable()) thread.join();
    }
    ~Rig() { stop(); }
};

// Plays the rig's devices in real time: microphone blocks of 256 frames
// (held back while `held` answers true, then delivered at once, as from a
// capture that stalled) and output blocks
// of `out_block(frames pulled so far)` frames, from the rig's start on.
class Driver {
public:
    Driver(Rig& rig, double seconds, std::function<bool(double)> held,
           std::function<std::size_t(std::size_t pulled)> out_block)
        : thread_([&rig, seconds, held = std::move(held), out_block = std::move(out_block), this] {
              std::vector<float> in(256), out;
              std::size_t pushed = 0, pulled = 0, n = 0;
              for (double t = rig.seconds(); t < seconds && !stop_.load(); t = rig.seconds()) {
                  const auto due = static_cast<std::size_t>(t * 48000.0);
                  for (; !held(t) && pushed + in.size() <= due; pushed += in.size()) {
                      for (std::size_t i = 0; i < in.size(); ++i)
                          in[i] = 0.3f * static_cast<float>(std::sin(0.06 * static_cast<double>(n++)));
                      rig.capture->push_interleaved<float>(in);
                  }
                  for (out.resize(out_block(pulled)); pulled + out.size() <= due;
                       out.resize(out_block(pulled))) {
                      rig.playback->fill_interleaved<float>(out);
                      pulled += out.size();
                  }
                  std::this_thread::sleep_for(500us);
              }
          }) {}
    ~Driver() {
        stop_.store(true);
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(ProcessingThread, AShutdownMessageEndsTheLoopAndLeavesTheMessagesBehindItUnread) {
    Rig rig;
    auto log = std::make_shared<TrackedSource::Log>();
    std::vector<EngineMsg> queued;
    queued.push_back(EngineMsg{audio_engine::message::Control{audio_core::pipeline::SetMasterMuted{true}}});
    queued.push_back(EngineMsg{audio_engine::message::Shutdown{}});
    queued.push_back(EngineMsg{
        audio_engine::message::PutLayer{"late", std::make_unique<TrackedSource>(log), 1.0f, false, 0}});
    for (auto& msg : queued) ASSERT_TRUE(rig.messages->push(msg));

    rig.start(make_pipeline(K::NoiseAddition));
    ASSERT_TRUE(eventually([&] { return rig.done(); }));
    EXPECT_EQ(rig.shared->run_state(), audio_engine::shared::RunState::Ended);
    // Whether the shutdown message itself is taken out does not matter.
    if (std::holds_alternative<audio_engine::message::Shutdown>(rig.messages->front()->body)) {
        rig.messages->pop();
    }
    ASSERT_EQ(rig.messages->available(), 1u);
    EXPECT_TRUE(std::holds_alternative<audio_engine::message::PutLayer>(rig.messages->front()->body));
    EXPECT_EQ(log->count(), 0u);
}

TEST(ProcessingThread, APutLayerWaitsInTheRingWhileTheMixerCannotRetireMoreLayers) {
    Rig rig;
    // 60 acknowledgements the control side has not collected: fewer than 5
    // free slots, so the thread keeps retired layers in the mixer's queue.
    for (int i = 0; i < 60; ++i) {
        Ack ack{audio_engine::message::LayerAck{}};
        ASSERT_TRUE(rig.acks->push(ack));
    }
    // Each layer put over one that has not played yet retires it at once:
    // 32 puts reach the limit of 32 (one live layer and 31 retired).
    auto log = std::make_shared<TrackedSource::Log>();
    for (int i = 0; i < 40; ++i) {
        EngineMsg msg{
            audio_engine::message::PutLayer{"l", std::make_unique<TrackedSource>(log), 1.0f, false, 0}};
        ASSERT_TRUE(rig.messages->push(msg));
    }
    rig.start(make_pipeline(K::NoiseAddition));
    ASSERT_TRUE(eventually([&] { return rig.messages->available() == 8; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(rig.messages->available(), 8u);
    EXPECT_EQ(log->count(), 0u);

    // The control side collects: the retired layers come back and the
    // waiting messages are taken.
    std::size_t returned = 0;
    EXPECT_TRUE(eventually([&] {
        while (auto ack = rig.acks->pop()) {
            if (auto* layer = std::get_if<audio_engine::message::LayerAck>(&ack->body);
                layer && layer->source) {
                ++returned;
            }
        }
        return returned == 39 && rig.messages->available() == 0;
    }));
    EXPECT_EQ(returned, 39u);
    std::lock_guard lock(log->mutex);
    EXPECT_EQ(log->threads.size(), 39u);
    for (const auto& thread : log->threads) EXPECT_NE(thread, "vlmx-dsp");
}

struct UnderrunCase {
    std::string name;
    std::vector<double> stalls;                         // starts of 80 ms capture stalls, s
    std::optional<std::size_t> slow_hop;                // a hop of 35 ms: its number
    std::vector<std::pair<double, float>> checkpoints;  // time (s) and target fill (ms) then
    friend void PrintTo(const UnderrunCase& c, std::ostream* os) { *os << c.name; }
};

class UnderrunRaise : public testing::TestWithParam<UnderrunCase> {};

// Capture stalls of 80 ms starve the 30 ms output ring; the first comes
// after the 400 output callbacks that make the playback steady.
TEST_P(UnderrunRaise, TheTargetFillRisesBy2MsAtMostEvery2SecondsAndNotSoonAfterADisturbance) {
    const UnderrunCase& c = GetParam();
    Rig rig;
    auto hook = [slow = c.slow_hop](std::size_t call) {
        if (call == slow) std::this_thread::sleep_for(35ms);
    };
    rig.start(make_pipeline(K::CleanVoice, std::make_unique<HookSuppressor>(hook)), 30.0f);
    auto stalled = [&c](double t) {
        return std::ranges::any_of(c.stalls, [t](double at) { return t >= at && t < at + 0.08; });
    };
    Driver driver(rig, c.checkpoints.back().first + 0.1, stalled, [](std::size_t) { return 128; });
    for (const auto& [at, target] : c.checkpoints) {
        rig.sleep_until(at);
        EXPECT_NEAR(rig.target_fill_ms(), target, 0.05f) << "at " << at << " s";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnderrunRaise,
    testing::Values(
        // The second stall comes 1.5 s after the first raise.
        UnderrunCase{"SpacedRaises",
                     {1.4, 2.9, 4.2},
                     std::nullopt,
                     {{1.3, 30.0f}, {2.6, 32.0f}, {4.0, 32.0f}, {5.4, 34.0f}}},
        // A 35 ms hop near 1.4 s; the stall 0.5 s later raises nothing, the one 1.5 s later does.
        UnderrunCase{"AfterASlowHop", {1.9, 2.9}, 140, {{1.8, 30.0f}, {2.7, 30.0f}, {3.5, 32.0f}}}),
    [](const auto& info) { return info.param.name; });

TEST(ProcessingThread, TheTargetFillComesDownAfterAWindowOf5SecondsWithoutLongCallbacks) {
    Rig rig;
    rig.start(make_pipeline(), 15.0f);
    // Callbacks of 2048 frames (42.7 ms) from 0.6 s to 1.5 s, early in the first window.
    auto block = [](std::size_t pulled) -> std::size_t {
        return pulled >= 28800 && pulled < 72000 ? 2048 : 128;
    };
    Driver driver(
        rig, 11.0, [](double) { return false; }, block);
    rig.sleep_until(1.0);
    EXPECT_NEAR(rig.target_fill_ms(), 45.7f, 0.1f);
    rig.sleep_until(9.5);  // the first window still held the long callback
    EXPECT_NEAR(rig.target_fill_ms(), 45.7f, 0.1f);
    rig.sleep_until(10.8);
    EXPECT_NEAR(rig.target_fill_ms(), 15.0f, 0.05f);
}

// A capture stall of 300 ms: the microphone's backlog is cut, and the echo
// reference, which kept arriving meanwhile, drops what it then holds beyond
// its target at once (its headroom here would have let it keep all of it).
TEST(ProcessingThread, AnInputTrimLetsTheEchoReferenceCatchUp) {
    namespace ring = system_audio_capture::ring;
    auto capture = std::make_shared<ring::Shared>();
    capture->sample_rate.store(48000);
    auto [sink, reader] = ring::new_ring(96000, capture);
    audio_engine::ref_converter::ConverterSettings settings;
    settings.headroom_ms = 1000.0;
    auto converter = audio_engine::ref_converter::ReferenceConverter::create(std::move(reader), settings, 1);
    ASSERT_TRUE(converter);
    ReferenceRings reference;
    ASSERT_EQ(reference.to_worker->push(
                  std::make_unique<audio_engine::ref_converter::ReferenceConverter>(std::move(*converter))),
              nullptr);

    PipelineConfig config;
    config.mode = PipelineMode::named(K::Original);
    config.echo = audio_core::pipeline::EchoConfig{1.0f, true};
    auto pipeline = Pipeline::create(config, nullptr);
    ASSERT_TRUE(pipeline);
    Rig rig;
    rig.start(std::move(*pipeline), std::nullopt, &reference);
    std::atomic<bool> done{false};
    std::thread far_end([&, sink = std::move(sink)]() mutable {
        std::vector<float> block(480, 0.1f);
        for (auto next = Clock::now(); !done; next += 10ms) {
            std::this_thread::sleep_until(next);
            sink.push_block(
                static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                               std::chrono::steady_clock::now().time_since_epoch())
                                               .count()),
                block);
        }
    });
    {
        Driver driver(
            rig, 2.0, [](double t) { return t >= 1.0 && t < 1.3; }, [](std::size_t) { return 128; });
        rig.sleep_until(1.9);
    }
    done = true;
    far_end.join();
    EXPECT_GE(rig.shared->input_trims.load(), 1u);
    EXPECT_GE(rig.shared->echo.reference_resets.load(), 1u);
}

}  // namespace
