// What the windows cost the controller: writing one running status record
// (about 16 a second per visible window), and reading the application state
// while another thread keeps taking the state lock as the status thread does.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <unistd.h>

#include "controller/core/controller.hpp"
#include "controller/core/quiet_event_sink.hpp"
#include "controller/core/simulated_config.hpp"
#include "controller/devices/source.hpp"
#include "controller/status/map.hpp"

namespace {

// The first two benchmarks use this fixed record to time JSON writing alone, then mapping and
// writing together. The third times state reads on a live simulated controller while a second
// thread calls it without pause. That thread has to be stopped and joined before the controller
// shuts down.
audio_engine::status::EngineStatus busy_status() {
    audio_engine::status::EngineStatus s;
    s.input_peak = 0.5f;
    s.output_peak = 0.3f;
    s.speech_level_db = -31.7f;
    s.agc_gain_db = 6.2f;
    s.suppressor_state = 3;
    s.model = "RNNoise";
    s.latency = {5.33, 0.71, 10.0, 0.4, 1.2, 2.0, 0.3, 2.67};
    s.warnings = {"the output is a loudspeaker", "the input is quiet"};
    s.realtime = true;
    return s;
}

void BM_StatusEventToJson(benchmark::State& state) {
    // Mapped once outside the loop, so that only to_json is timed.
    const auto event =
        status::map_running(busy_status(), {true, 51.2, 0.42, 1.3, 0.04, 2.5}, false, std::nullopt,
                            api::MicLevel::None, api::CallAppProblem::None, 0.5f, 0.3f);
    for (auto _ : state) benchmark::DoNotOptimize(event.to_json());
}
BENCHMARK(BM_StatusEventToJson)->Repetitions(9)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

void BM_MapAndWriteStatus(benchmark::State& state) {
    const auto status = busy_status();
    for (auto _ : state) {
        // The second argument is left at its defaults here but filled in above, so the difference
        // between the two benchmarks is not purely the cost of mapping.
        benchmark::DoNotOptimize(status::map_running(status, {}, false, std::nullopt, api::MicLevel::None,
                                                     api::CallAppProblem::None, 0.5f, 0.3f)
                                     .to_json());
    }
}
BENCHMARK(BM_MapAndWriteStatus)->Repetitions(9)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

void BM_AppStateUnderContention(benchmark::State& state) {
    // The process id keeps benchmark processes running at the same time out of each other's
    // directories.
    const auto dir =
        std::filesystem::temp_directory_path() / ("vlmx-controller-bench-" + std::to_string(::getpid()));
    const auto config = controller::simulated_config(dir);
    auto c = controller::Controller::create(config, std::make_shared<controller::QuietEventSink>());
    std::atomic<bool> stop{false};
    // Loops with no sleep, so contention is heavier than from a thread that works at intervals.
    // Relaxed order is enough because the flag carries no other data, and join does the
    // synchronising.
    std::thread contender([&] {
        // The status thread takes the state lock for short copies, many times a second.
        while (!stop.load(std::memory_order_relaxed)) benchmark::DoNotOptimize(c->status_event());
    });
    for (auto _ : state) benchmark::DoNotOptimize(c->app_state());
    stop = true;
    contender.join();
    c->shutdown();
    std::error_code ec;
    // The error_code overload keeps a failed clean-up from throwing out of the benchmark.
    std::filesystem::remove_all(dir, ec);
}
// Each of the nine repetitions enters the function afresh, with a new controller and contender;
// only the aggregates over them are printed.
BENCHMARK(BM_AppStateUnderContention)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
