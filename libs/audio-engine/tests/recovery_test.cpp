// Device loss and recovery inside the processing thread, with an opener
// that fails a scripted number of times: attempt spacing, the fallback
// picks, the recovery and give-up texts, and notes turned into warnings.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio_engine/engine.hpp"
#include "audio_engine/sim.hpp"
#include "support.hpp"

namespace {

using namespace engine_test;
using namespace std::chrono_literals;
using audio_engine::devices::DevicePick;
using audio_engine::engine::Engine;
using audio_engine::error::EngineError;

// Opens simulated devices; after the first open it fails `failures` times.
class ScriptedOpener final : public audio_engine::devices::DeviceOpener {
public:
    // State shared by the test, the feeder thread and the opener, which the engine owns once
    // launched. The mutex guards the fields, including the two pointers that each successful open
    // replaces; the counters behind input_stats are atomic.
    struct Script {
        std::mutex mutex;
        int failures = 0;
        bool fallback_used = false;
        // One entry per call of open, the engine's first open and the failed attempts included, so
        // its size less one is the number of reopen attempts.
        std::vector<std::pair<DevicePick, DevicePick>> picks;
        std::vector<std::string> notes;
        std::shared_ptr<audio_io::stats::StreamStats> input_stats;  // of the latest open
        audio_io::capture::CaptureSink* capture = nullptr;          // of the latest open
        bool input_flows = true;
        bool reopened_input_silent = false;  // a reopened input delivers nothing until input_flows is set
    };
    explicit ScriptedOpener(std::shared_ptr<Script> script) : script_(std::move(script)) {}

    // The lock is held from recording the pick to the end of the open. Whoever sees a new entry in
    // picks therefore also sees the finished result of that open, with its stats, sink and flow
    // flag in place.
    std::expected<audio_engine::devices::Setup, EngineError> open(std::uint64_t hop, DevicePick in,
                                                                  DevicePick out) override {
        std::lock_guard lock(script_->mutex);
        script_->picks.emplace_back(in, out);
        // The pick is already recorded here, so size 1 means the engine's own start, which is
        // exempt from the scripted failures. With 3 failures, the calls at sizes 2, 3 and 4 fail
        // and the one at size 5 opens.
        if (script_->picks.size() > 1 && script_->failures > 0) {
            --script_->failures;
            return std::unexpected(EngineError::startup("gone"));
        }
        auto built = audio_engine::sim::build(sim_config(), hop);
        if (!built) return std::unexpected(built.error());
        built->setup.fallback_used = script_->picks.size() > 1 && script_->fallback_used;
        // Taken before the setup is moved out to the caller; the shared pointer lets a test raise
        // counters on the stream the engine is using.
        script_->input_stats = built->setup.input.stats();
        keep_.emplace_back(std::move(*built));
        // Points into the deque, whose elements stay where they are when more are appended at the
        // end. A vector could move them and leave this pointer dangling.
        script_->capture = &keep_.back().capture;
        // Stopped under the same lock that publishes the new sink, so the feeder cannot slip a hop
        // into the reopened input first.
        if (script_->picks.size() > 1 && script_->reopened_input_silent) script_->input_flows = false;
        return std::move(keep_.back().setup);
    }
    std::vector<std::string> take_notes() override {
        // The exchange hands the notes over and leaves the list empty, so a later call does not
        // report them again.
        std::lock_guard lock(script_->mutex);
        return std::exchange(script_->notes, {});
    }

private:
    std::shared_ptr<Script> script_;
    std::deque<audio_engine::sim::Built> keep_;  // the device ends of every open
};

// Member order matters: the feeder is destroyed first, and a jthread asks for a stop and joins.
// The engine, and with it the opener that holds the capture ends, goes after that, so the feeder
// does not push into a destroyed sink.
struct ScriptedRun {
    std::shared_ptr<ScriptedOpener::Script> script = std::make_shared<ScriptedOpener::Script>();
    std::optional<Engine> engine;
    std::jthread feeder;  // stops before the engine goes

    explicit ScriptedRun(audio_engine::config::EngineConfig config, int failures,
                         bool fallback_used = false) {
        script->failures = failures;
        script->fallback_used = fallback_used;
        auto started =
            Engine::launch(make_pipeline(), config, true, std::make_unique<ScriptedOpener>(script), {});
        // A constructor returns no value, so a fatal gtest assertion cannot be used here; the
        // exception fails the test before an empty engine is touched.
        if (!started) throw std::runtime_error(started.error().message());
        engine.emplace(std::move(*started));
        // The microphone: a hop of silence every 10 ms into the latest input.
        feeder = std::jthread([script = script](std::stop_token stop) {
            const std::vector<float> hop(480, 0.0f);
            auto next = std::chrono::steady_clock::now();
            while (!stop.stop_requested()) {
                {
                    std::lock_guard lock(script->mutex);
                    if (script->capture && script->input_flows)
                        script->capture->push_interleaved(std::span<const float>(hop));
                }
                next += 10ms;
                std::this_thread::sleep_until(next);
            }
        });
    }
    // Marks the stream of the latest successful open. A reopen brings its own stats, so a further
    // call after a recovery loses the new stream and not the old one.
    void lose_input() {
        std::lock_guard lock(script->mutex);
        script->input_stats->device_lost.store(true);
    }
    // Returns a copy, because the processing thread may append while the caller compares.
    std::vector<std::pair<DevicePick, DevicePick>> picks() {
        std::lock_guard lock(script->mutex);
        return script->picks;
    }
};

audio_engine::config::EngineConfig fast_recovery() {
    auto config = sim_config().engine;
    config.recovery_interval = 100ms;
    return config;
}

struct ComebackCase {
    bool fallback_used;
    const char* ending;
};

class Comeback : public testing::TestWithParam<ComebackCase> {};

TEST_P(Comeback, TheFourthAttemptMayFallBackAndTheWarningSaysHowItEnded) {
    // The three failures use up attempts one to three, so the fourth is the one that opens. The
    // parameter decides whether that open claims to have used a fallback device.
    ScriptedRun run(fast_recovery(), 3, GetParam().fallback_used);
    run.lose_input();
    ASSERT_TRUE(eventually([&] { return run.engine->status().recoveries == 1; }));
    const auto st = run.engine->status();
    ASSERT_TRUE(st.running());
    EXPECT_FALSE(st.recovery.has_value());
    const std::string& warning = st.warnings.back();
    // Three failures 100 ms apart: the fourth attempt comes about 0.3 s after the loss.
    EXPECT_TRUE(warning.starts_with("input device recovered after 0.")) << warning;
    EXPECT_NE(warning.find(" s (now: simulated input)"), std::string::npos) << warning;
    EXPECT_TRUE(warning.ends_with(GetParam().ending)) << warning;

    using P = DevicePick;
    // The first row is the engine's start, the other four are the attempts. At the fourth, the
    // input alone may take the default: the output was not lost and stays bound to its original
    // device.
    const std::vector<std::pair<P, P>> want{{P::Configured, P::Configured},
                                            {P::OriginalOnly, P::OriginalOnly},
                                            {P::OriginalOnly, P::OriginalOnly},
                                            {P::OriginalOnly, P::OriginalOnly},
                                            {P::OriginalOrDefault, P::OriginalOnly}};
    EXPECT_EQ(run.picks(), want);
}

// Both endings are matched at the end of the warning, so the first case also proves that no
// fallback text follows when the original device came back.
INSTANTIATE_TEST_SUITE_P(Endings, Comeback,
                         testing::Values(ComebackCase{false, "(now: simulated input)"},
                                         ComebackCase{true,
                                                      "(now: simulated input); the original device did not "
                                                      "come back, using the system default"}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// A thousand failures at 100 ms apart keep the engine in recovery for as long as the test looks at
// it.
TEST(Recovery, AttemptsRecordedWhileRecoveringAndNotesBecomeWarnings) {
    ScriptedRun run(fast_recovery(), 1000);
    {
        std::lock_guard lock(run.script->mutex);
        run.script->notes.push_back("a note from picking");
        // Set before the loss, so the count belongs to the stream that is about to be closed and
        // has to survive it in the totals.
        run.script->input_stats->dropped_samples.store(100);
    }
    run.lose_input();
    // Waiting for three attempts gives a note or a counter that is added once per attempt the
    // chance to show up as a duplicate in the checks below.
    ASSERT_TRUE(eventually([&] {
        const auto st = run.engine->status();
        return st.recovery && st.recovery->attempts >= 3;
    }));
    const auto st = run.engine->status();
    EXPECT_EQ(st.recovery->device, "simulated input");
    EXPECT_FALSE(st.recovery->fallback_used);
    EXPECT_EQ(std::count(st.warnings.begin(), st.warnings.end(), "a note from picking"), 1);
    EXPECT_EQ(st.input_peak, 0.0f);
    EXPECT_EQ(st.input_overflow_samples, 100u);  // carried over, and counted once
}

// Status readers poll while the input is lost and recovered again and
// again: the totals that carry the closed streams' counters never go down,
// and each loss's counts end up in them exactly once.
TEST(Recovery, TotalsNeverDecreaseAcrossLossesAndRecoveries) {
    auto config = fast_recovery();
    // A short interval keeps 200 rounds of loss and recovery quick and makes the readers meet many
    // handovers from a closed stream to its successor.
    config.recovery_interval = 1ms;
    ScriptedRun run(config, 0);
    std::atomic<bool> done{false};
    std::atomic<int> decreases{0};
    auto reader = [&] {
        // Each reader compares with its own last values, as two threads may see updates at
        // different moments. Equal values are fine; a drop would mean that a closed stream's count
        // was missing for a moment.
        std::uint64_t last_overflow = 0;
        std::uint64_t last_xruns = 0;
        while (!done.load()) {
            const auto st = run.engine->status();
            if (st.input_overflow_samples < last_overflow || st.input_xruns < last_xruns)
                decreases.fetch_add(1);
            last_overflow = st.input_overflow_samples;
            last_xruns = st.input_xruns;
        }
    };
    std::thread first(reader);
    std::thread second(reader);
    constexpr std::uint64_t kLosses = 200;
    for (std::uint64_t i = 1; i <= kLosses; ++i) {
        {
            // The counters go up before the loss is flagged, so they are in place when the stream
            // is closed. The inner block must release the mutex first, because lose_input locks it
            // again and a std::mutex is not recursive.
            std::lock_guard lock(run.script->mutex);
            run.script->input_stats->dropped_samples.fetch_add(1000);
            run.script->input_stats->xruns.fetch_add(1);
        }
        run.lose_input();
        // Waiting for exactly this recovery makes sure that input_stats belongs to the reopened
        // stream before the next round adds to it; counts added to a stream already closed could
        // be missed.
        ASSERT_TRUE(eventually([&] { return run.engine->status().recoveries == i; })) << i;
    }
    done.store(true);
    first.join();
    second.join();
    EXPECT_EQ(decreases.load(), 0);
    const auto st = run.engine->status();
    // 200 losses of 1000 samples give 200000: a lost handover would leave less, a count taken
    // twice would give more.
    EXPECT_EQ(st.input_overflow_samples, 1000 * kLosses);
    EXPECT_EQ(st.input_xruns, kLosses);
}

// A reopened microphone that delivers nothing yet has not recovered: the
// status keeps showing the recovery until its first hop arrives.
TEST(Recovery, ReportedDoneOnlyOnceTheReopenedInputDelivers) {
    ScriptedRun run(fast_recovery(), 0);
    {
        std::lock_guard lock(run.script->mutex);
        run.script->reopened_input_silent = true;
    }
    run.lose_input();
    // The second entry becomes visible after open has released the lock, so the input is already
    // silenced by then and setting input_flows later cannot be overwritten.
    ASSERT_TRUE(eventually([&] { return run.picks().size() == 2; }));
    std::this_thread::sleep_for(300ms);
    auto st = run.engine->status();
    EXPECT_EQ(st.recoveries, 0u);
    EXPECT_TRUE(st.recovery.has_value());
    {
        std::lock_guard lock(run.script->mutex);
        run.script->input_flows = true;
    }
    ASSERT_TRUE(eventually([&] { return run.engine->status().recoveries == 1; }));
    st = run.engine->status();
    EXPECT_FALSE(st.recovery.has_value());
    // Measured until the audio came back, not until the reopen.
    const std::string& warning = st.warnings.back();
    // The number of seconds follows this text directly; std::stod reads it and stops at the space
    // before the unit. The 300 ms of silence above put it at 0.3 or more.
    const std::string lead = "input device recovered after ";
    ASSERT_TRUE(warning.starts_with(lead)) << warning;
    EXPECT_GE(std::stod(warning.substr(lead.size())), 0.3) << warning;
    // Still two opens: the silent input was waited for and not opened again.
    EXPECT_EQ(run.picks().size(), 2u);
}

struct GiveUpCase {
    std::chrono::milliseconds timeout;
    std::chrono::milliseconds interval;
    bool stream_error;  // an error count instead of a lost flag
    const char* start;
    const char* end;
    // Recovery attempts plus the engine's start, so 1 means that no reopening was tried.
    std::size_t opens;  // including the first
};

class GiveUp : public testing::TestWithParam<GiveUpCase> {};

TEST_P(GiveUp, TheLossEndsTheEngineWithItsText) {
    const GiveUpCase& c = GetParam();
    auto config = sim_config().engine;
    config.recovery_timeout = c.timeout;
    config.recovery_interval = c.interval;
    ScriptedRun run(config, 1000);
    if (c.stream_error) {
        // Takes the other way into a loss: the lost flag stays clear, and the failure text names
        // the error count instead.
        std::lock_guard lock(run.script->mutex);
        run.script->input_stats->errors.fetch_add(1);
    } else {
        run.lose_input();
    }
    ASSERT_TRUE(eventually([&] { return !run.engine->status().running(); }));
    // An engine that ended without a failure gives an empty text here, which then fails the
    // comparison with a readable message.
    const auto failure = run.engine->status().failure().value_or("");
    EXPECT_TRUE(failure.starts_with(c.start)) << failure;
    EXPECT_TRUE(failure.ends_with(c.end)) << failure;
    EXPECT_EQ(run.picks().size(), c.opens);
    EXPECT_FALSE(run.engine->status().recovery.has_value());
}

// The first attempt comes at once and the rest follow at the interval. With 350 ms and 100 ms they
// fall at about 0, 100, 200 and 300 ms, hence 4 attempts and 5 opens. With 50 ms and 1000 ms the
// second would come too late, so 1 attempt and 2 opens. A timeout of 0 gives up without an
// attempt, and the text has no recovery part.
INSTANTIATE_TEST_SUITE_P(
    Texts, GiveUp,
    testing::Values(GiveUpCase{0ms, 100ms, false, "device loss: input device lost",
                               "device loss: input device lost", 1},
                    GiveUpCase{350ms, 100ms, false, "device loss: input device lost; not recovered after 0.",
                               " s (4 attempts, last error: engine start-up failed: gone)", 5},
                    GiveUpCase{50ms, 1000ms, true, "input stream reported 1 error(s); not recovered after 0.",
                               " s (1 attempt, last error: engine start-up failed: gone)", 2}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

}  // namespace
