// Soak run: the engine in CleanVoice on real devices of a private PulseAudio
// server (or PipeWire stack, with VLMX_TEST_SOUND_SERVER=pipewire; the audio
// host follows VLMX_AUDIO_HOST as in the program): a microphone remapped from
// a sink that plays speech in a loop, the `vellumix` null sink as output, for
// a given time, with RNNoise (the "eco" quality) or, with --max, the stored
// DeepFilterNet3 model (the "max" quality).
// Prints one status line every ten seconds (and after the last second) and a
// JSON summary at the end: underruns, overflows, hop times (p50/p99/max), CPU
// use and latency, then the CPU and wake-ups of every thread. With --ppm the
// microphone is a pipe source that this program feeds with a tone N ppm
// faster (or, negative, slower) than real time: a mis-clocked microphone,
// whose latency must stay bounded (the largest seen is in the summary). The
// pipe source hands over one pipe page (4096 bytes) at a time and reports
// that as its fixed latency; at 192 kHz that is 5.3 ms, within a USB
// microphone's blocks, where 48 kHz would add 21 ms of the test microphone's
// own to every figure.
//
//   engine_soak [--max] [--ppm N] [seconds [buffer_frames]]   (default 600 s, the engine's own buffer choice)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "audio_core/pipeline.hpp"
#include "audio_engine/engine.hpp"
#include "audio_io/host.hpp"
#include "audio_io/testing/pulse_server.hpp"
#include "noise_suppression/deep_filter.hpp"
#include "noise_suppression/rnnoise.hpp"
#include "thread_cpu.hpp"
#include "vlmx/text.hpp"

namespace {

constexpr const char* kUsage = "usage: engine_soak [--max] [--ppm N] [seconds [buffer_frames]]";

// A whole positive decimal number up to `max`, or nothing.
std::optional<unsigned long> positive(std::string_view text, unsigned long max) {
    if (text.empty() || text.size() > 9) return std::nullopt;
    unsigned long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (value == 0 || value > max) return std::nullopt;
    return value;
}

// A whole decimal number from -limit to limit, or nothing.
std::optional<long> signed_number(std::string_view text, long limit) {
    const bool negative = text.starts_with('-');
    const auto magnitude = positive(negative ? text.substr(1) : text, static_cast<unsigned long>(limit));
    if (text == "0") return 0;
    if (!magnitude) return std::nullopt;
    return negative ? -static_cast<long>(*magnitude) : static_cast<long>(*magnitude);
}

constexpr double kSkewedRate = 192000.0;

// Writes a 300 Hz tone at -20 dBFS into the pipe source's FIFO at
// kSkewedRate * (1 + ppm / 1e6) samples a second, on its own thread.
class SkewedMicrophone {
public:
    SkewedMicrophone(const std::filesystem::path& fifo, long ppm)
        : thread_([this, fifo, ppm](std::stop_token stop) { run(stop, fifo, ppm); }) {}

private:
    static void run(const std::stop_token& stop, const std::filesystem::path& fifo, long ppm) {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return;
        const double rate = kSkewedRate * (1.0 + static_cast<double>(ppm) * 1e-6);
        const auto start = std::chrono::steady_clock::now();
        std::uint64_t written = 0;
        std::vector<float> block;
        while (!stop.stop_requested()) {
            const double elapsed =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const auto due = static_cast<std::uint64_t>(elapsed * rate);
            block.clear();
            for (; written + block.size() < due;) {
                const double t = static_cast<double>(written + block.size()) / kSkewedRate;
                block.push_back(0.1f * static_cast<float>(std::sin(2.0 * M_PI * 300.0 * t)));
            }
            if (!block.empty() && ::write(fd, block.data(), block.size() * sizeof(float)) < 0) break;
            written += block.size();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ::close(fd);
    }
    std::jthread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    using namespace std::chrono_literals;
    if (argc > 1 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
        fmt::print("{}\n", kUsage);
        return 0;
    }
    const bool max_quality = argc > 1 && std::string_view(argv[1]) == "--max";
    if (max_quality) {
        --argc;
        ++argv;
    }
    std::optional<long> ppm;
    if (argc > 1 && std::string_view(argv[1]) == "--ppm") {
        ppm = argc > 2 ? signed_number(argv[2], 300000) : std::nullopt;
        if (!ppm) {
            fmt::print(stderr, "engine_soak: --ppm takes a whole number from -300000 to 300000 ({})\n",
                       kUsage);
            return 2;
        }
        argc -= 2;
        argv += 2;
    }
    if (argc > 3) {
        fmt::print(stderr, "engine_soak: too many arguments ({})\n", kUsage);
        return 2;
    }
    long seconds = 600;
    if (argc > 1) {
        const auto given = positive(argv[1], 7 * 24 * 3600);
        if (!given) {
            fmt::print(stderr, "engine_soak: seconds must be a whole number from 1 to 604800, not {} ({})\n",
                       vlmx::quoted(argv[1]), kUsage);
            return 2;
        }
        seconds = static_cast<long>(*given);
    }
    std::optional<std::uint32_t> buffer_frames;
    if (argc > 2) {
        const auto given = positive(argv[2], 8192);
        if (!given) {
            fmt::print(stderr,
                       "engine_soak: buffer_frames must be a whole number from 1 to 8192, not {} ({})\n",
                       vlmx::quoted(argv[2]), kUsage);
            return 2;
        }
        buffer_frames = static_cast<std::uint32_t>(*given);
    }

    audio_io::testing::PulseServer server;
    server.load_null_sink({.name = "vellumix", .description = "Vellumix Output"});
    audio_io::testing::Process player;
    std::optional<SkewedMicrophone> skewed;
    if (ppm) {
        const auto fifo = server.folder() / "mic.fifo";
        server.load_module("module-pipe-source",
                           {"source_name=mic", "file=" + fifo.string(), "format=float32le",
                            fmt::format("rate={:.0f}", kSkewedRate), "channels=1",
                            "source_properties=device.description=Skewed"});
        skewed.emplace(fifo, *ppm);
    } else {
        server.load_null_sink({.name = "feed", .description = "Feed"});
        server.load_remap_source(
            {.name = "mic", .description = "Studio Mic", .master = "feed.monitor", .channels = 1});
        server.set_default_sink("feed");
        const auto speech = server.folder() / "speech.wav";
        server.run(
            {"espeak-ng", "-w", speech.string(),
             "The quick brown fox jumps over the lazy dog. Testing the voice chain, one, two, three."});
        player = server.run_async(
            {"sh", "-c", "while :; do paplay --latency-msec=10 -d feed " + speech.string() + "; done"});
    }

    const auto host = audio_io::host::open_host(audio_io::host::AudioHost::Auto);
    const std::string host_name(host ? host->name() : "none");

    audio_core::pipeline::PipelineConfig pc;
    pc.mode = audio_core::pipeline::PipelineMode::named(audio_core::pipeline::PipelineMode::Kind::CleanVoice);
    std::unique_ptr<audio_core::suppressor::NoiseSuppressor> suppressor;
    if (max_quality) {
        auto made = noise_suppression::DeepFilterSuppressor::create(
            noise_suppression::ModelSource::Embedded{false}, 100.0f);
        if (!made) {
            fmt::print(stderr, "model: {}\n", made.error().full_text());
            return 1;
        }
        suppressor = std::move(*made);
    } else {
        suppressor = std::make_unique<noise_suppression::rnnoise::RnnoiseSuppressor>(100.0f);
    }
    auto pipeline = audio_core::pipeline::Pipeline::create(pc, std::move(suppressor));
    if (!pipeline) {
        fmt::print(stderr, "pipeline: {}\n", pipeline.error().full_text());
        return 1;
    }
    audio_engine::config::EngineConfig config;
    config.input_device = "pulseaudio:mic";
    config.output_device = "pulseaudio:vellumix";
    if (buffer_frames) config.buffer_frames = *buffer_frames;
    auto engine = audio_engine::engine::Engine::start(std::move(*pipeline), config);
    if (!engine) {
        fmt::print(stderr, "start: {}\n", engine.error().message());
        return 1;
    }
    (void)engine->usage();  // start the CPU interval here
    const auto start = std::chrono::steady_clock::now();
    const auto threads_before = soak::sample_threads(getpid());
    const auto server_ticks = [&] {
        std::uint64_t ticks = 0;
        for (pid_t pid : server.server_pids()) ticks += soak::process_ticks(pid);
        return ticks;
    };
    const std::uint64_t server_before = server_ticks();
    const std::uint64_t passes_before = engine->status().passes;
    double max_latency_ms = 0.0;
    for (long s = 1; s <= seconds; ++s) {
        std::this_thread::sleep_until(start + std::chrono::seconds(s));
        const auto st = engine->status();
        max_latency_ms = std::max(max_latency_ms, st.latency_ms);
        if (s % 10 != 0 && s != seconds) continue;
        fmt::print(
            "{:5} s  running={} underrun={} overflow={} xruns={} latency={:.1f} ms fill={:.1f} ms "
            "trims={}/{} drift={:.0f} ppm in_cb={} out_cb={}\n",
            s, st.running(), st.output_underrun_samples, st.input_overflow_samples, st.output_xruns,
            st.latency_ms, st.output_fill_ms, st.input_trims, st.output_fill_trims, st.drift_ppm,
            st.input.callback_frames, st.output.callback_frames);
        std::fflush(stdout);
        if (!st.running()) break;
    }
    const auto usage = engine->usage();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto threads_after = soak::sample_threads(getpid());
    const std::uint64_t server_after = server_ticks();
    const std::uint64_t passes = engine->status().passes - passes_before;
    const auto summary = std::move(*engine).stop();
    const auto& st = summary.status;
    const auto& m = summary.metrics;
    fmt::print(
        "{{\"seconds\": {}, \"failure\": \"{}\", \"hops\": {}, \"hop_p50_us\": {}, \"hop_p99_us\": {}, "
        "\"hop_max_us\": {}, \"hop_mean_us\": {:.1f}, \"over_budget\": {}, \"load\": {:.4f}, "
        "\"output_underrun_samples\": {}, \"output_overflow_samples\": {}, \"input_overflow_samples\": {}, "
        "\"input_xruns\": {}, \"output_xruns\": {}, \"input_trims\": {}, \"output_fill_trims\": {}, "
        "\"latency_ms\": {:.2f}, \"cpu_percent\": {:.2f}, \"cpu_count\": {}, \"resident_mb\": {:.1f}, "
        "\"realtime\": {}, \"warnings\": {}, \"quality\": \"{}\", \"in_cb\": {}, \"out_cb\": {}, "
        "\"ppm\": {}, \"max_latency_ms\": {:.2f}}}\n",
        seconds, summary.failure.value_or(""), m.frames, m.p50_us, m.p99_us, m.max_us, m.mean_us,
        m.over_budget, m.load, st.output_underrun_samples, st.output_overflow_samples,
        st.input_overflow_samples, st.input_xruns, st.output_xruns, st.input_trims, st.output_fill_trims,
        st.latency_ms, usage.cpu_percent, usage.cpu_count, static_cast<double>(usage.resident_bytes) / 1e6,
        st.realtime.value_or(false), st.warnings.size(), max_quality ? "max" : "eco",
        st.input.callback_frames, st.output.callback_frames, ppm.value_or(0), max_latency_ms);
    // Per thread of this process (the engine's and the sound library's), and
    // the sound server (all its processes), in percent of one core over the run; a thread's
    // wake-ups are its context switches (a sound-library thread wakes once
    // for each batch of callbacks).
    std::string threads;
    double engine_total = 0.0;
    for (const auto& [tid, after] : threads_after) {
        const auto before = threads_before.find(tid);
        const bool known = before != threads_before.end();
        const std::uint64_t ticks = after.ticks - (known ? before->second.ticks : 0);
        const std::uint64_t switches = after.switches - (known ? before->second.switches : 0);
        const double pct = soak::percent_of_core(ticks, elapsed);
        engine_total += pct;
        if (pct < 0.05) continue;
        threads += fmt::format(
            "{}{{\"thread\": {}, \"tid\": {}, \"cpu_percent\": {:.2f}, \"wakeups_per_second\": {:.0f}}}",
            threads.empty() ? "" : ", ", vlmx::quoted(after.name), tid, pct,
            static_cast<double>(switches) / elapsed);
    }
    fmt::print(
        "{{\"threads\": [{}], \"process_cpu_percent\": {:.2f}, \"server_cpu_percent\": {:.2f}, "
        "\"passes_per_second\": {:.1f}, \"host\": \"{}\"}}\n",
        threads, engine_total, soak::percent_of_core(server_after - server_before, elapsed),
        static_cast<double>(passes) / elapsed, host_name);
    for (const auto& w : st.warnings) fmt::print(stderr, "warning: {}\n", w);
    return summary.failure ? 2 : 0;
}
