// Round trip of get_app_state through the dispatcher and the blocking pool:
// dispatch on the caller's thread, the work on a pool worker, the answer
// back to the caller. Once with processing stopped, once while it runs and
// the status monitor publishes at the visible pace. Reports the median and
// the 99th percentile in microseconds.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "commands/dispatcher.hpp"
#include "controller/core/controller.hpp"
#include "controller/core/quiet_event_sink.hpp"
#include "controller/core/simulated_config.hpp"
#include "controller/devices/source.hpp"
#include "session/settings_json.hpp"

namespace {

using namespace std::chrono_literals;

// Measures how long a caller waits for one command, from dispatch to waking with the answer. The
// fixture builds a simulated controller in its own scratch directory, optionally starts
// processing, and puts a dispatcher with a blocking pool in front of it. The timing loop then
// sends one command at a time and sleeps on a condition variable until the pool's callback sets a
// flag, so requests never overlap.
struct Fixture {
    explicit Fixture(bool running) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "vlmx-commands-bench-XXXXXX").string();
        // mkdtemp replaces the X's in place, so the pattern has to be a writable string.
        dir = ::mkdtemp(pattern.data());
        const auto config = controller::simulated_config(dir);
        c = controller::Controller::create(config,
                                           std::make_shared<controller::QuietEventSink>(/*ui_visible=*/true));
        c->wait_audio_ready(5000ms);
        if (running) {
            auto settings = session::settings::settings_from_text(c->app_state().settings_json);
            auto outputs = config.devices->list();
            // If the settings don't parse or no output is listed, processing is not started and
            // nothing is reported here; round_trip finds out by checking the engine state.
            if (settings && outputs && !outputs->outputs.empty()) {
                settings->output_device = outputs->outputs.front().id;
                (void)c->update_settings(*settings);
                (void)c->start_with(std::nullopt);
                // Polls for at most 500 * 10 ms = 5 s, then gives up without an error.
                for (int i = 0; i < 500 && c->app_state().engine != api::EngineState::Running; ++i)
                    std::this_thread::sleep_for(10ms);
            }
        }
        commands::ManagedState state;
        state.controller = c;
        dispatcher =
            std::make_unique<commands::Dispatcher>(state, std::make_shared<commands::BlockingPool>());
    }
    ~Fixture() {
        // The dispatcher goes first, while the controller it calls is still up; the directory goes
        // last, once the controller has shut down.
        dispatcher.reset();
        c->shutdown();
        std::filesystem::remove_all(dir);
    }

    std::filesystem::path dir;
    std::shared_ptr<controller::Controller> c;
    std::unique_ptr<commands::Dispatcher> dispatcher;
};

void round_trip(benchmark::State& state, bool running) {
    Fixture fixture(running);
    if (running && fixture.c->app_state().engine != api::EngineState::Running) {
        state.SkipWithError("processing did not start");
        return;
    }
    const nlohmann::json args = nlohmann::json::object();
    std::mutex mutex;
    std::condition_variable answered;
    std::vector<double> micros;
    for (auto _ : state) {
        bool done = false;
        const auto start = std::chrono::steady_clock::now();
        fixture.dispatcher->dispatch("get_app_state", args, [&](commands::Answer answer) {
            benchmark::DoNotOptimize(answer);
            // Setting the flag and notifying under the lock means the caller can't leave the wait,
            // and end the life of `done`, while this callback still uses it.
            std::lock_guard lock(mutex);
            done = true;
            answered.notify_one();
        });
        std::unique_lock lock(mutex);
        // The predicate covers an answer that arrives before the wait begins, as well as spurious
        // wake-ups.
        answered.wait(lock, [&] { return done; });
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    // With 5000 samples this is index 4950 of the sorted times, and the median is index 2500.
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

void BM_GetAppStateStopped(benchmark::State& state) { round_trip(state, false); }
void BM_GetAppStateWhileMonitoring(benchmark::State& state) { round_trip(state, true); }

BENCHMARK(BM_GetAppStateStopped)->Iterations(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetAppStateWhileMonitoring)->Iterations(5000)->Unit(benchmark::kMicrosecond);

}  // namespace
