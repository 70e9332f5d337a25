// Live check of the engine on one kind of private sound server (PulseAudio
// or pipewire-pulse): several starts in a row with their warnings, a steady
// run with latency, underruns, trims and CPU, then device losses and returns
// with the time until audio flows again and until recovery is reported, the
// drift estimate after the reopen, and whether any status total decreased
// (the status is polled every 2 ms throughout the losses).
//
//   engine_server_probe pulseaudio|pipewire [starts [steady_seconds]]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "audio_core/pipeline.hpp"
#include "audio_engine/engine.hpp"
#include "audio_io/testing/pulse_server.hpp"
#include "bench_common/arguments.hpp"
#include "noise_suppression/rnnoise.hpp"
#include "vlmx/text.hpp"

namespace {

using namespace std::chrono_literals;
using audio_engine::engine::Engine;
using audio_engine::status::EngineStatus;
using audio_io::testing::PulseServer;
using Clock = std::chrono::steady_clock;

constexpr const char* kUsage = "usage: engine_server_probe pulseaudio|pipewire [starts [steady_seconds]]";

struct Rig {
    // Declared before the player on purpose: members are destroyed in reverse order, so the player
    // goes before the server it streams to.
    PulseServer server;
    // Module ids, the handles that unload_module takes. Each call of load_mic or load_output
    // overwrites its id, because a module loaded again is a new one; a stale id would make the
    // next loss unload nothing useful.
    std::uint32_t mic = 0;
    std::uint32_t output = 0;
    audio_io::testing::Process player;

    explicit Rig(bool pipewire) : server(audio_io::testing::PulseServerOptions{.pipewire = pipewire}) {
        // The feed sink has to exist before load_mic runs, since the remapped microphone names
        // feed.monitor as its master.
        server.load_null_sink({.name = "feed", .description = "Feed"});
        load_mic();
        load_output();
        server.set_default_sink("feed");
        const auto speech = server.folder() / "speech.wav";
        // The speech is rendered to a file once and then looped as raw samples. `tail -c +45`
        // starts at byte 45 and so skips 44 bytes, the size of a plain WAV header, which would
        // otherwise be heard as a click on every pass. As raw data carries no header, the format,
        // rate and channel flags of pacat must match the file.
        server.run(
            {"espeak-ng", "-w", speech.string(),
             "The quick brown fox jumps over the lazy dog. Testing the voice chain, one, two, three."});
        // One endless stream: a player restarted in a loop leaves the feed
        // sink idle for a moment each time, and an idle null sink sleeps in
        // blocks of up to 2 s, which a microphone opened then waits out.
        player =
            server.run_async({"sh", "-c",
                              "while :; do tail -c +45 " + speech.string() +
                                  "; done | pacat -d feed --raw --format=s16le --rate=22050 --channels=1 "
                                  "--latency-msec=10"});
    }
    // Also called again after a loss. The source name must stay "mic", as start_engine asks for
    // "pulseaudio:mic" and the returning device has to match it.
    void load_mic() {
        mic = server.load_remap_source(
            {.name = "mic", .description = "Studio Mic", .master = "feed.monitor", .channels = 1});
    }
    // The virtual microphone's sink as the setup script makes it: mono float.
    void load_output() {
        // The name must stay "vellumix" for the same reason: it is the output device in the
        // engine's configuration.
        output = server.load_null_sink({.name = "vellumix", .description = "Vellumix Output", .channels = 1});
    }
};

// Builds a new pipeline and suppressor for every engine, as both are moved into it. The Rig must
// already have its two devices loaded. A failure in either step is thrown as a runtime_error, so
// callers get a running engine or none.
Engine start_engine() {
    audio_core::pipeline::PipelineConfig pc;
    pc.mode = audio_core::pipeline::PipelineMode::named(audio_core::pipeline::PipelineMode::Kind::CleanVoice);
    auto pipeline = audio_core::pipeline::Pipeline::create(
        pc, std::make_unique<noise_suppression::rnnoise::RnnoiseSuppressor>(100.0f));
    if (!pipeline) throw std::runtime_error(pipeline.error().full_text());
    audio_engine::config::EngineConfig config;
    config.input_device = "pulseaudio:mic";
    config.output_device = "pulseaudio:vellumix";
    auto engine = Engine::start(std::move(*pipeline), config);
    if (!engine) throw std::runtime_error(engine.error().message());
    return std::move(*engine);
}

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Status totals that must never go down, with their names.
std::vector<std::pair<const char*, double>> totals(const EngineStatus& st) {
    // Watch compares two of these lists by position, so the order and the length must be the same
    // on every call.
    return {{"output_underrun_samples", static_cast<double>(st.output_underrun_samples)},
            {"output_overflow_samples", static_cast<double>(st.output_overflow_samples)},
            {"input_overflow_samples", static_cast<double>(st.input_overflow_samples)},
            {"input_xruns", static_cast<double>(st.input_xruns)},
            {"output_xruns", static_cast<double>(st.output_xruns)},
            {"output_fill_trims", static_cast<double>(st.output_fill_trims)},
            {"output_trimmed_ms", st.output_trimmed_ms},
            {"input_trims", static_cast<double>(st.input_trims)},
            {"recoveries", static_cast<double>(st.recoveries)}};
}

// Polls the status and compares its totals with those of the poll before. One Watch follows one
// engine: main passes the same one through all the losses, so a total that restarts at a reopen
// shows up as a decrease.
struct Watch {
    std::vector<std::pair<const char*, double>> last;
    unsigned decreases = 0;

    EngineStatus poll(const Engine& engine) {
        EngineStatus st = engine.status();
        auto now = totals(st);
        // On the first poll `last` is empty, so nothing is compared and the totals only become the
        // baseline.
        for (std::size_t i = 0; i < now.size() && i < last.size(); ++i) {
            if (now[i].second < last[i].second) {
                // Every decrease is counted, but only the first five are printed, so that a
                // flickering total cannot flood the output.
                if (decreases++ < 5)
                    fmt::print("  DECREASE {}: {} -> {}\n", now[i].first, last[i].second, now[i].second);
            }
        }
        // The new totals replace the old ones even after a decrease, so one drop counts once: 10,
        // 4, 5 gives one decrease, not two.
        last = std::move(now);
        return st;
    }
};

// One loss of a device and its return: the time from the return until the
// hops run again and until the recovery is reported.
struct Comeback {
    // Both times are in milliseconds from the device's return; -1 means that the event was not
    // seen within the wait.
    double audio_ms = -1.0;
    double reported_ms = -1.0;
    bool reported_before_audio = false;
};

// Unloads the device's module, waits up to 3 s for the status to show a recovery under way, loads
// the module again and watches for up to 5 s. All waiting is done through `watch`, apart from the
// fixed pause, so totals are checked during the loss too.
Comeback lose_and_return(Rig& rig, Engine& engine, Watch& watch, bool input) {
    // Taken before the unload, so that a higher count later can only come from this loss or a
    // later one.
    const std::uint64_t recoveries = engine.status().recoveries;
    rig.server.unload_module(input ? rig.mic : rig.output);
    const auto lost_at = Clock::now();
    while (ms_since(lost_at) < 3000.0 && !watch.poll(engine).recovery) std::this_thread::sleep_for(2ms);
    // Keeps the device away for a while after the loss was noticed, so that the engine meets a
    // real absence and not just a quick swap.
    std::this_thread::sleep_for(1500ms);
    if (input) {
        rig.load_mic();
    } else {
        rig.load_output();
    }
    // The clock starts once the load call has returned, so the time spent loading the module is
    // not in the figures.
    const auto back_at = Clock::now();
    Comeback c;
    std::uint64_t hops_at_report = 0;
    std::optional<std::uint64_t> hops_before;
    while (ms_since(back_at) < 5000.0) {
        const auto st = watch.poll(engine);
        // Only the first poll that shows a higher count sets the time and the hop count to measure
        // from.
        if (c.reported_ms < 0.0 && st.recoveries > recoveries) {
            c.reported_ms = ms_since(back_at);
            hops_at_report = st.output_hops;
        }
        // Audio is only looked for after the report. With 1000 hops at the report, it counts as
        // running at 1005, so audio_ms is never below reported_ms.
        if (c.reported_ms >= 0.0 && c.audio_ms < 0.0) {
            // The hops run again: several more than at the report.
            if (st.output_hops >= hops_at_report + 5) c.audio_ms = ms_since(back_at);
        }
        if (!hops_before) hops_before = st.output_hops;
        // Goes on polling for 200 ms after the audio is back, to catch a total that drops just
        // after the reopen.
        if (c.audio_ms >= 0.0 && ms_since(back_at) > c.audio_ms + 200.0) break;
        std::this_thread::sleep_for(2ms);
    }
    // A gap of up to 100 ms is accepted, since five hops take some time anyway. Reported at 40 ms
    // with audio at 95 ms is fine; with audio at 160 ms the gap is 120 ms and the flag is set.
    c.reported_before_audio = c.reported_ms >= 0.0 && c.audio_ms >= 0.0 && c.audio_ms - c.reported_ms > 100.0;
    return c;
}

// The spread of the output drift estimate over the 8 s from now, leaving
// out the first second.
void print_drift_spread(const Engine& engine, Watch& watch, const char* when) {
    // Start values far outside the expected range, so the first reading replaces both.
    double lo = 1e9, hi = -1e9;
    const auto t0 = Clock::now();
    while (ms_since(t0) < 8000.0) {
        const auto s = watch.poll(engine);
        if (ms_since(t0) > 1000.0) {
            lo = std::min(lo, s.drift_ppm);
            hi = std::max(hi, s.drift_ppm);
        }
        std::this_thread::sleep_for(20ms);
    }
    fmt::print("  drift over 8 s {}: {:.0f} .. {:.0f} ppm\n", when, lo, hi);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 4 ||
        (std::string_view(argv[1]) != "pulseaudio" && std::string_view(argv[1]) != "pipewire")) {
        fmt::print(stderr, "{}\n", kUsage);
        return 2;
    }
    // Line buffering makes each result appear at once even when stdout is a pipe, where it would
    // otherwise be held back in blocks.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const bool pipewire = std::string_view(argv[1]) == "pipewire";
    unsigned starts = 6;
    unsigned steady = 20;
    if (argc > 2) {
        const auto n = bench_common::small_number(argv[2], 50);
        if (!n) {
            fmt::print(stderr, "engine_server_probe: starts must be 1 to 50, not {} ({})\n",
                       vlmx::quoted(argv[2]), kUsage);
            return 2;
        }
        starts = *n;
    }
    if (argc > 3) {
        const auto n = bench_common::small_number(argv[3], 3600);
        if (!n) {
            fmt::print(stderr, "engine_server_probe: steady_seconds must be 1 to 3600, not {} ({})\n",
                       vlmx::quoted(argv[3]), kUsage);
            return 2;
        }
        steady = *n;
    }

    Rig rig(pipewire);
    std::this_thread::sleep_for(1s);  // the player runs before the first start
    // Asks the running server what it is instead of repeating the argument; pipewire-pulse has
    // "PipeWire" in its info text.
    fmt::print("server: {}", rig.server.pactl({"info"}).find("PipeWire") != std::string::npos
                                 ? "pipewire-pulse\n"
                                 : "PulseAudio\n");
    // Starts in a row: the warnings each one gives and how soon the hops run.
    unsigned warned_starts = 0;
    for (unsigned i = 1; i <= starts; ++i) {
        // Taken before the engine is built, so the time to first audio includes making the
        // pipeline and opening the devices.
        const auto t0 = Clock::now();
        Engine engine = start_engine();
        double first_hops_ms = -1.0;
        // Runs the full 3 s even once hops are seen, so that warnings which come a little later
        // are still in the status read below.
        while (ms_since(t0) < 3000.0) {
            const auto st = engine.status();
            if (first_hops_ms < 0.0 && st.output_hops >= 5) first_hops_ms = ms_since(t0);
            std::this_thread::sleep_for(2ms);
        }
        const auto st = engine.status();
        fmt::print("start {}: audio after {:.0f} ms, in_cb={} out_cb={}, latency {:.1f} ms, {} warning(s)\n",
                   i, first_hops_ms, st.input.callback_frames, st.output.callback_frames, st.latency_ms,
                   st.warnings.size());
        for (const auto& w : st.warnings) fmt::print("  warning: {}\n", w);
        // Counts starts, not warnings: a start with three warnings adds one.
        warned_starts += st.warnings.empty() ? 0 : 1;
        (void)std::move(engine).stop();
    }

    Engine engine = start_engine();
    Watch watch;
    print_drift_spread(engine, watch, "after the start");
    (void)engine.usage();
    // Baseline for the differences printed below, which leaves out underruns and trims from the
    // start and the drift measurement.
    const auto before = engine.status();
    // Sleeps without polling, so that the probe's own status calls do not add to the CPU figure.
    std::this_thread::sleep_for(std::chrono::seconds(steady));
    const auto usage = engine.usage();
    const auto st = engine.status();
    // The labels in brackets belong to latency[0] to latency[7] by position only; a change in the
    // order of the stages must be made here too.
    fmt::print(
        "steady {} s: latency {:.1f} ms [in_buf {:.2f}, in_rs {:.2f}, framing {:.2f}, backlog {:.2f}, model "
        "{:.2f}, "
        "cushion {:.2f}, out_wait {:.2f}, out_buf {:.2f}], in_cb={} out_cb={}, target_fill {:.1f} ms, "
        "underrun +{} samples, trims +{}/+{}, drift {:.0f} ppm, cpu {:.1f} %\n",
        steady, st.latency_ms, st.latency[0], st.latency[1], st.latency[2], st.latency[3], st.latency[4],
        st.latency[5], st.latency[6], st.latency[7], st.input.callback_frames, st.output.callback_frames,
        st.output_fill_ms, st.output_underrun_samples - before.output_underrun_samples,
        st.input_trims - before.input_trims, st.output_fill_trims - before.output_fill_trims, st.drift_ppm,
        usage.cpu_percent);

    watch.poll(engine);
    std::vector<Comeback> comebacks;
    for (int round = 0; round < 2; ++round) {
        // Each round loses the microphone first and then the output, which gives four comebacks on
        // the same engine.
        for (bool input : {true, false}) {
            const auto c = lose_and_return(rig, engine, watch, input);
            fmt::print("{} back: recovery reported after {:.0f} ms, audio after {:.0f} ms{}\n",
                       input ? "input" : "output", c.reported_ms, c.audio_ms,
                       c.reported_before_audio ? " (reported before audio)" : "");
            comebacks.push_back(c);
            print_drift_spread(engine, watch, "after the reopen");
        }
    }
    const auto end = watch.poll(engine);
    double worst_audio = 0.0;
    unsigned early = 0;
    for (const auto& c : comebacks) {
        // A comeback without audio holds -1, which max would ignore, so it is counted as 1e9 ms
        // and stands out as the worst.
        worst_audio = std::max(worst_audio, c.audio_ms < 0.0 ? 1e9 : c.audio_ms);
        early += c.reported_before_audio ? 1 : 0;
    }
    fmt::print(
        "summary: starts with warnings {}/{}, decreases {}, worst audio after return {:.0f} ms, "
        "reported before audio {}/{}, running {}\n",
        warned_starts, starts, watch.decreases, worst_audio, early, comebacks.size(), end.running());
    for (const auto& w : end.warnings) fmt::print("  warning: {}\n", w);
    (void)std::move(engine).stop();
    // The measured figures do not change the exit status; they are there to be read in the
    // summary.
    return 0;
}
