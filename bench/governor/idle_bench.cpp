// The idle cost of automatic mode: the governor, its PulseAudio reader source
// and the controller on simulated devices, armed, with the virtual pair on a
// private sound server and nobody reading it. Reports the process's CPU time
// (user + system, getrusage) as a share of one core over the measured span
// (60 s; VLMX_IDLE_SECONDS sets another).
#include <benchmark/benchmark.h>

#include <audio_io/testing/pulse_server.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "bench_common/cpu_time.hpp"
#include "bench_steps.hpp"
#include "controller/core/controller.hpp"
#include "controller/core/quiet_event_sink.hpp"
#include "controller/core/simulated_config.hpp"
#include "controller/devices/source.hpp"
#include "controller/governor/controller_host.hpp"
#include "controller/governor/governor.hpp"
#include "controller/governor/readers_pulse.hpp"

namespace {

using namespace std::chrono_literals;

void BM_AutomaticModeWithoutACall(benchmark::State& state) {
    const char* env = std::getenv("VLMX_IDLE_SECONDS");
    const auto span = std::chrono::seconds(env ? std::atoi(env) : 60);
    audio_io::testing::PulseServer server;
    server.run({VLMX_SOURCE_DIR "/platform/linux/setup-virtual-mic.sh"});
    const auto dir = std::filesystem::temp_directory_path() / ("vlmx-idle-" + std::to_string(::getpid()));
    const auto config = controller::simulated_config(dir);
    auto c = controller::Controller::create(config, std::make_shared<controller::QuietEventSink>());
    c->wait_audio_ready(5000ms);
    auto gov = governor::Governor::build(
        std::make_shared<governor::ControllerHost>(c, std::make_shared<governor_bench::AllowingSteps>()),
        std::make_shared<readers::PulseReaders>(), std::make_shared<governor_bench::AutomaticPrefs>());
    gov->arm(true);
    // Past the grace that the first idle answer starts.
    std::this_thread::sleep_for(governor::kGrace + 1s);

    double share = 0;
    for (auto _ : state) {
        const double cpu_before = bench_common::cpu_seconds();
        const auto before = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(span);
        const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - before;
        share = (bench_common::cpu_seconds() - cpu_before) / wall.count() * 100.0;
    }
    state.counters["cpu_percent_of_one_core"] = share;
    state.counters["engine_stopped"] = c->app_state().engine == api::EngineState::Stopped ? 1 : 0;
    gov->shutdown();
    c->shutdown();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_AutomaticModeWithoutACall)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
