// A device listing through the listing child (spawn, list, report, reap)
// against the same listing in process, on a private sound server with the
// virtual-microphone pair loaded.
#include <benchmark/benchmark.h>

#include <audio_io/testing/pulse_server.hpp>

#include <memory>

#include "controller/devices/child.hpp"
#include "controller/devices/probe.hpp"
#include "controller/devices/source.hpp"

namespace {

audio_io::testing::PulseServer& server() {
    // Stopped at exit by its destructor.
    static audio_io::testing::PulseServer s;
    static const bool loaded = [] {
        s.load_null_sink({.name = "vellumix", .description = "Vellumix Output"});
        s.load_remap_source(
            {.name = "vellumix_mic", .description = "Vellumix Microphone", .master = "vellumix.monitor"});
        return true;
    }();
    (void)loaded;
    return s;
}

void BM_ListInProcess(benchmark::State& state) {
    server();
    devices::RealDevices real;
    for (auto _ : state) {
        auto listed = real.list();
        if (!listed) state.SkipWithError(listed.error().c_str());
        benchmark::DoNotOptimize(listed);
    }
}

void BM_ListThroughChild(benchmark::State& state) {
    server();
    auto fallback = std::make_shared<devices::RealDevices>();
    devices::ChildDevices child(DEVICES_PROBE_CHILD, {std::string(devices::LIST_DEVICES_FLAG)},
                                std::chrono::seconds(5), fallback);
    for (auto _ : state) {
        auto listed = child.list();
        if (!listed) state.SkipWithError(listed.error().c_str());
        benchmark::DoNotOptimize(listed);
    }
}

BENCHMARK(BM_ListInProcess)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ListThroughChild)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
