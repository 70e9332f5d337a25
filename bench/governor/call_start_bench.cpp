// The start of a call as a call application sees it: the real controller
// and engine in automatic mode on a private sound server with the virtual
// pair and a USB-like microphone that hears a steady tone all the time. A recorder opens
// the virtual microphone as call applications do (`parec --latency-msec=20`)
// and the time until its first processed sound is measured, ten calls in a
// row, each after processing has gone back to sleep. Reports the median and
// the worst, and the process's CPU share while it waits for a call. One
// case on PulseAudio, one on pipewire-pulse (skipped where PipeWire is not
// installed), each with the sink primer the program runs and without it.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <audio_io/testing/pulse_server.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>
#include <vector>

#include "bench_common/cpu_time.hpp"
#include "bench_steps.hpp"
#include "controller/core/controller.hpp"
#include "controller/core/quiet_event_sink.hpp"
#include "controller/devices/sink_primer.hpp"
#include "controller/devices/source.hpp"
#include "controller/governor/controller_host.hpp"
#include "controller/governor/readers_pulse.hpp"
#include "session/settings_json.hpp"

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr int kCalls = 10;
constexpr auto kNoSoundLimit = 5s;

struct CallStart {
    double first_sound = 0.0;     // s after the recorder started; the limit when none came
    double engine_running = 0.0;  // s until the engine reported running
};

// Starts a recorder of the virtual microphone and times its first sample
// that is not silence, and when the engine came up on the way.
CallStart first_sound_after_open(controller::Controller& c) {
    int out[2];
    if (::pipe(out) != 0) return {};
    const auto opened = Steady::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        ::execlp("parec", "parec", "--latency-msec=20", "-d", "vellumix_mic", "--raw", "--format=float32le",
                 "--channels=1", "--rate=48000", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    CallStart result{std::chrono::duration<double>(kNoSoundLimit).count(), 0.0};
    std::atomic<bool> done{false};
    std::thread watch([&] {
        while (!done.load()) {
            if (c.app_state().engine == api::EngineState::Running) {
                result.engine_running = std::chrono::duration<double>(Steady::now() - opened).count();
                return;
            }
            std::this_thread::sleep_for(2ms);
        }
    });
    std::vector<float> block(480);
    while (Steady::now() - opened < kNoSoundLimit) {
        const ssize_t got = ::read(out[0], block.data(), block.size() * sizeof(float));
        if (got <= 0) break;
        const auto n = static_cast<std::size_t>(got) / sizeof(float);
        if (std::any_of(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n),
                        [](float x) { return std::abs(x) > 1e-5f; })) {
            result.first_sound = std::chrono::duration<double>(Steady::now() - opened).count();
            break;
        }
    }
    ::kill(pid, SIGTERM);
    ::close(out[0]);
    ::waitpid(pid, nullptr, 0);
    done.store(true);
    watch.join();
    return result;
}

bool wait_for_engine(controller::Controller& c, api::EngineState state, std::chrono::milliseconds limit) {
    const auto until = Steady::now() + limit;
    while (c.app_state().engine != state) {
        if (Steady::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

void BM_FirstSoundOfACall(benchmark::State& state) {
    const bool pipewire = state.range(0) != 0;
    const bool primed = state.range(1) != 0;
    if (pipewire && !audio_io::testing::PulseServer::pipewire_available()) {
        state.SkipWithError("PipeWire is not installed");
        for (auto _ : state) {
        }
        return;
    }
    audio_io::testing::PulseServer server({.pipewire = pipewire});
    server.run({VLMX_SOURCE_DIR "/platform/linux/setup-virtual-mic.sh"});
    server.load_null_sink({.name = "micfeed", .description = "Mic Feed", .channels = 1});
    server.load_remap_source(
        {.name = "usbmic", .description = "USB Microphone", .master = "micfeed.monitor", .channels = 1});
    server.set_default_source("usbmic");
    server.set_default_sink("micfeed");
    auto player = server.play_tone("micfeed");

    const auto dir = server.folder() / "config";
    controller::ControllerConfig config;
    config.settings_path = dir / "settings.json";
    config.presets_dir = dir / "presets";
    config.recordings_dir = dir / "Recordings";
    config.devices = std::make_shared<devices::RealDevices>();
    auto c = controller::Controller::create(config, std::make_shared<controller::QuietEventSink>());
    c->wait_audio_ready(5000ms);
    auto settings = *session::settings::settings_from_text(c->app_state().settings_json);
    settings.input_device = "pulseaudio:usbmic";
    settings.output_device = "pulseaudio:vellumix";
    (void)c->update_settings(settings);
    auto gov = governor::Governor::build(
        std::make_shared<governor::ControllerHost>(c, std::make_shared<governor_bench::AllowingSteps>(),
                                                   primed ? std::make_shared<primer::SinkPrimer>() : nullptr),
        std::make_shared<readers::PulseReaders>(), std::make_shared<governor_bench::AutomaticPrefs>());
    gov->arm(true);
    std::this_thread::sleep_for(governor::kGrace + 1s);

    std::vector<double> seconds;
    std::vector<double> running;
    double idle_cpu = 0.0;
    double idle_wall = 0.0;
    for (auto _ : state) {
        for (int call = 0; call < kCalls; ++call) {
            if (!wait_for_engine(*c, api::EngineState::Stopped, 15000ms)) {
                state.SkipWithError("processing did not stop after a call");
                break;
            }
            // A while of waiting, as between calls on a desk; its CPU is the idle cost.
            const double cpu_before = bench_common::cpu_seconds();
            const auto before = Steady::now();
            std::this_thread::sleep_for(2s);
            idle_cpu += bench_common::cpu_seconds() - cpu_before;
            idle_wall += std::chrono::duration<double>(Steady::now() - before).count();
            const CallStart call_start = first_sound_after_open(*c);
            seconds.push_back(call_start.first_sound);
            running.push_back(call_start.engine_running);
        }
    }
    gov->shutdown();
    c->shutdown();
    if (seconds.empty()) return;
    std::sort(seconds.begin(), seconds.end());
    std::sort(running.begin(), running.end());
    state.counters["median_engine_running_ms"] = running[running.size() / 2] * 1000.0;
    state.counters["calls"] = static_cast<double>(seconds.size());
    state.counters["median_ms"] = seconds[seconds.size() / 2] * 1000.0;
    state.counters["worst_ms"] = seconds.back() * 1000.0;
    state.counters["best_ms"] = seconds.front() * 1000.0;
    state.counters["under_500ms"] =
        static_cast<double>(std::count_if(seconds.begin(), seconds.end(), [](double s) { return s < 0.5; }));
    state.counters["idle_cpu_percent_of_one_core"] = idle_wall > 0 ? idle_cpu / idle_wall * 100.0 : 0.0;
}
// Without the sink primer too, to show what it is for.
BENCHMARK(BM_FirstSoundOfACall)
    ->ArgNames({"pipewire", "primed"})
    ->ArgsProduct({{0, 1}, {1, 0}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
