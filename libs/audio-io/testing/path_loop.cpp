/*
 * Plays a noise burst once a second into a null sink, records what comes back from its monitor,
 * and finds the delay by cross-correlation. run_path_loop() loads the devices, opens both paths
 * and leaves the audio to one processing thread, which fills buffers sized beforehand. Meanwhile
 * the calling thread polls the server with pactl and a probe thread measures wake-up delays. The
 * recording is analysed only after the processing thread is joined, so it needs no lock; atomics
 * carry the counters and flags. Played and captured samples share one hop index, so a burst's
 * offset in the recording is directly its lag.
 */
#include "audio_io/testing/path_loop.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <numbers>
#include <regex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "audio_io/device.hpp"
#include "audio_io/path.hpp"
#include "audio_io/testing/timing.hpp"
#include "audio_io/thread_handle.hpp"
#include "vlmx/testing/alloc_counter.hpp"

namespace audio_io::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using audio_io::device::Direction;

// 10 ms at 48 kHz. The burst is as long as one hop and its period is a whole 100 hops, so a burst
// always starts on a hop boundary and fills exactly that hop.
constexpr std::size_t kHop = 480;
constexpr std::size_t kBurst = 480;
constexpr std::size_t kBurstEvery = 48000;  // one marker burst per second of output
// 200 hops are 2 s of audio; allocations made before that are not counted.
constexpr std::size_t kWarmUpHops = 200;

// A fixed noise burst under a Hann window: sharp autocorrelation, no tone.
std::vector<float> marker_burst() {
    std::vector<float> b(kBurst);
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < kBurst; ++i) {
        // Unsigned arithmetic wraps at 2^32 by definition, and the fixed start value gives the
        // same burst in every run. The low 8 bits, the least random ones of such a generator, are
        // dropped; the other 24 are scaled to -1 up to just under 1.
        state = state * 1664525u + 1013904223u;
        const double noise = static_cast<double>(state >> 8) / static_cast<double>(1u << 24) * 2.0 - 1.0;
        const double hann =
            0.5 - 0.5 * std::cos(2 * std::numbers::pi * (static_cast<double>(i) + 0.5) / kBurst);
        b[i] = static_cast<float>(0.5 * noise * hann);
    }
    return b;
}

// Sum of every "<label>: N usec" figure in pactl's listing.
double summed_usec(const std::string& listing, const std::string& label) {
    // The label goes into the pattern unescaped, so it must hold no regex special characters. With
    // two streams at "Buffer Latency: 1500 usec" and "Buffer Latency: 500 usec" the sum is 2000; a
    // listing without a match gives 0.
    const std::regex re(label + ": (\\d+) usec");
    double total = 0;
    for (auto it = std::sregex_iterator(listing.begin(), listing.end(), re); it != std::sregex_iterator();
         ++it) {
        total += std::stod((*it)[1].str());
    }
    return total;
}

// Blocks for at least 20 x 137 ms = 2.74 s, plus the time pactl takes. A pactl failure throws out
// of here, and the caller must then stop its processing thread.
ServerBuffering look_at_server(PulseServer& server) {
    constexpr int kLooks = 20;
    ServerBuffering b;
    // Starts at infinity so that the first look replaces it; the largest sum can start at 0
    // because latencies are not negative.
    b.smallest_sum_us = std::numeric_limits<double>::infinity();
    for (int look = 0; look < kLooks; ++look) {
        // 137 ms is no multiple of the 10 ms hop, so the looks do not keep step with the buffers'
        // filling and draining.
        std::this_thread::sleep_for(137ms);
        const std::string sink_inputs = server.pactl({"list", "sink-inputs"});
        const std::string source_outputs = server.pactl({"list", "source-outputs"});
        ServerBuffering one;
        one.sink_input_buffer_us = summed_usec(sink_inputs, "Buffer Latency");
        one.sink_us = summed_usec(sink_inputs, "Sink Latency");
        one.source_output_buffer_us = summed_usec(source_outputs, "Buffer Latency");
        one.source_us = summed_usec(source_outputs, "Source Latency");
        b.sink_input_buffer_us += one.sink_input_buffer_us / kLooks;
        b.sink_us += one.sink_us / kLooks;
        b.source_output_buffer_us += one.source_output_buffer_us / kLooks;
        b.source_us += one.source_us / kLooks;
        b.smallest_sum_us = std::min(b.smallest_sum_us, one.sum_us());
        b.largest_sum_us = std::max(b.largest_sum_us, one.sum_us());
        b.last_listing = sink_inputs + source_outputs;
    }
    return b;
}

// How late an ordinary thread wakes from short sleeps while it runs. A
// machine that keeps ready threads waiting longer than the playback fill
// covers makes the device play silence whatever the path does.
class WakeProbe {
public:
    WakeProbe()
        : thread_([this] {
              // Only this thread writes worst_ms_, so a separate load and store lose no update.
              while (!done_.load()) {
                  const auto before = Clock::now();
                  std::this_thread::sleep_for(2ms);
                  const double late =
                      std::chrono::duration<double, std::milli>(Clock::now() - before - 2ms).count();
                  worst_ms_.store(std::max(worst_ms_.load(), late));
              }
          }) {}
    ~WakeProbe() { stop(); }
    // Ends the probe; answers the longest delay seen, in ms.
    double stop() {
        // Joining before the read makes the result final. A second call, as from the destructor
        // after an explicit stop(), finds nothing to join and returns the same value.
        done_ = true;
        if (thread_.joinable()) thread_.join();
        return worst_ms_.load();
    }

private:
    std::atomic<bool> done_{false};
    std::atomic<double> worst_ms_{0.0};
    // Declared last because members are initialised in this order: the thread uses both atomics as
    // soon as it starts.
    std::thread thread_;
};

// Milliseconds per hop from a least-squares line through the hop times.
double ms_per_hop(const std::vector<Clock::time_point>& times, std::size_t from, std::size_t to) {
    // Needs at least two hops in [from, to), or the divisor is zero. Times at 0, 10 and 20 ms give
    // a slope of 10; using all hops keeps one late hop from deciding the figure.
    double si = 0, st = 0, sii = 0, sit = 0;
    const double n = static_cast<double>(to - from);
    for (std::size_t i = from; i < to; ++i) {
        const double x = static_cast<double>(i);
        const double t = std::chrono::duration<double, std::milli>(times[i] - times[from]).count();
        si += x, st += t, sii += x * x, sit += x * t;
    }
    return (n * sit - si * st) / (n * sii - si * si);
}

// The lag of the cross-correlation peak between each burst played and what
// came back.
std::vector<double> burst_lags(const std::vector<float>& captured, std::size_t samples,
                               const std::vector<float>& burst) {
    std::vector<double> lags;
    // The first three bursts are skipped while the loop settles. The furthest sample read is start
    // + 9599 + 479 = start + 10078, so the 12000 margin keeps the search inside the recording.
    for (std::size_t start = 3 * kBurstEvery; start + 12000 < samples; start += kBurstEvery) {
        double best = 0;
        std::size_t best_lag = 0;
        // Searches lags below 200 ms. A burst played at sample 144000 that comes back at 147600
        // gives 3600, or 75 ms.
        for (std::size_t lag = 0; lag < 9600; ++lag) {
            double c = 0;
            for (std::size_t j = 0; j < kBurst; ++j) c += captured[start + lag + j] * burst[j];
            // Only a positive correlation can win, so a burst without one is recorded with lag 0.
            if (c > best) best = c, best_lag = lag;
        }
        lags.push_back(static_cast<double>(best_lag));
    }
    return lags;
}

}  // namespace

double PathLoopRun::mean_lag() const {
    double sum = 0;
    for (double l : lags) sum += l;
    // A run too short for the fourth burst has no lags and answers 0 instead of dividing by zero.
    return lags.empty() ? 0.0 : sum / static_cast<double>(lags.size());
}

double PathLoopRun::expected_lag() const {
    // The capture converter's own delay is 64 device samples. The sink takes
    // whole requests (10 ms) out of the playback ring, so a hop waits there
    // for the fill the loop holds plus, depending on where it lands between
    // two requests, up to one request more: half of one on average.
    const double capture_delay = 64.0 * 48000.0 / 44100.0;
    const double half_request = 240.0;
    // Every term is in samples at 48 kHz: 1000 µs from the server become 48 samples, the
    // converter's 64 device samples become about 69.7, and half a request is 5 ms, or 240.
    return path_latency_samples + server.sum_us() * 48e-3 + capture_delay + half_request;
}

std::string PathLoopRun::summary() const {
    // Samples at 48 kHz divided by 48, and µs divided by 1000, both give ms.
    return fmt::format(
        "loop latency {:.2f} ms measured, {:.2f} ms expected (path {:.2f} ms, server {:.2f} ms: sink input "
        "{:.2f} + sink {:.2f} + source output {:.2f} + source {:.2f}, looks {:.2f}..{:.2f}); "
        "{:.3f} ms per hop, longest hop gap {:.1f} ms, worst wake-up delay {:.1f} ms; after the start {} "
        "samples of silence, {} server underruns; processing thread {}; load average {} before, {} after",
        mean_lag() / 48.0, expected_lag() / 48.0, path_latency_samples / 48.0, server.sum_us() / 1000.0,
        server.sink_input_buffer_us / 1000.0, server.sink_us / 1000.0,
        server.source_output_buffer_us / 1000.0, server.source_us / 1000.0, server.smallest_sum_us / 1000.0,
        server.largest_sum_us / 1000.0, ms_per_hop, longest_hop_gap_ms, worst_wake_ms, silence,
        server_underruns, realtime ? "real-time" : "ordinary", load_before, load_after);
}

PathLoopRun run_path_loop(PulseServer& server, std::chrono::seconds length) {
    PathLoopRun run;
    run.load_before = load_average();
    // The sink comes first, because the remapped source names its monitor as master.
    server.load_null_sink({.name = "speakers", .description = "Desk Speakers"});
    server.load_remap_source({.name = "mic",
                              .description = "Studio Mic",
                              .master = "speakers.monitor",
                              .channels = 1,
                              .rate = 44100});
    auto out_dev = device::find_device_on(host::AudioHost::Auto, Direction::Output, "pulseaudio:speakers");
    auto in_dev = device::find_device_on(host::AudioHost::Auto, Direction::Input, "pulseaudio:mic");
    if (!out_dev || !in_dev) throw std::runtime_error("the loop's devices are not listed");
    // expected_lag() converts the capture converter's delay from 44.1 kHz, so another rate would
    // falsify it.
    if (in_dev->info.default_format->sample_rate != 44100u)
        throw std::runtime_error("the loop's microphone is not at 44.1 kHz");

    // Rings of half a second, as the engine opens them, so that a busy
    // machine's stalls never overflow them.
    const OutputConfig out_config{
        .frame_size = kHop,
        .drift = {.bandwidth_hz = 0.05, .damping = 1.0, .smoothing_s = 0.2, .max_ppm = 1000.0},
        .ring_ms = 500.0f,
        .target_fill_ms = 40.0f};
    const InputConfig in_config{.frame_size = kHop, .ring_ms = 500.0f};
    auto out = open_output(*out_dev, out_config);
    if (!out) throw std::runtime_error("playback path: " + out.error().message());
    auto in = open_input(*in_dev, in_config);
    if (!in) throw std::runtime_error("capture path: " + in.error().message());
    const auto in_stats = in->stream.stats();
    const auto out_stats = out->stream.stats();

    // The processing thread: one played hop per captured hop.
    const std::size_t max_hops = static_cast<std::size_t>(length.count() + 10) * 100;
    const std::vector<float> burst = marker_burst();
    // Allocated here in full, with room for 10 s beyond `length` at 100 hops per second, so that
    // storing a hop never allocates on the processing thread. A 10 s run gets 2000 hops.
    std::vector<float> captured(max_hops * kHop);
    std::vector<Clock::time_point> hop_times(max_hops);
    std::atomic<std::size_t> hops{0};
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> allocations{0};
    std::atomic<std::size_t> latency_samples{0};
    std::atomic<std::size_t> wakeups{0}, timeouts{0};
    std::atomic<bool> ready{false};
    std::atomic<bool> realtime{false};
    std::thread processing([&] {
        realtime = run_current_thread_at_realtime_priority();
        // Set before `ready`, which the main thread awaits before starting the streams, so the
        // handle is in place when audio begins to flow.
        in_stats->processing_thread.set(ThreadHandle::current());
        ready = true;
        vlmx::testing::watch_current_thread();
        auto self = ThreadHandle::current();
        std::vector<float> frame(kHop), played(kHop);
        std::size_t n = 0;
        std::size_t before = 0;
        while (!stop.load() && n < max_hops) {
            const bool woken = self->park_for(100ms);
            if (n > 0) ++(woken ? wakeups : timeouts);  // an idle sink starts late: count from the first hop
            // One wake-up may bring no complete hop or several, so the converter is emptied before
            // parking again. The bound on n protects the two preallocated buffers.
            while (n < max_hops && in->converter.next_frame(frame)) {
                hop_times[n] = Clock::now();
                std::copy(frame.begin(), frame.end(),
                          captured.begin() + static_cast<std::ptrdiff_t>(n * kHop));
                for (std::size_t j = 0; j < kHop; ++j) {
                    // Hop 100 starts at sample 48000, where k is 0 again and the burst is played;
                    // hops 101 to 199 carry zeros.
                    const std::size_t k = (n * kHop + j) % kBurstEvery;
                    played[j] = k < kBurst ? burst[k] : 0.0f;
                }
                out->converter.push_frame(played);
                // Overwritten at every hop, so the run reports the value after the last one.
                latency_samples = out->converter.latency_samples();
                if (n == kWarmUpHops) before = vlmx::testing::watched_allocations();
                hops = ++n;
            }
        }
        if (n > kWarmUpHops) allocations = vlmx::testing::watched_allocations() - before;
    });
    while (!ready) std::this_thread::sleep_for(1ms);
    // Whatever fails from here on, the processing thread is stopped first.
    auto finish = [&] {
        // A parked thread sees the flag when its park of at most 100 ms ends. The join must happen
        // on every way out, since destroying a joinable std::thread terminates the program.
        stop = true;
        if (processing.joinable()) processing.join();
    };
    if (!out->stream.start() || !in->stream.start()) {
        finish();
        throw std::runtime_error("a path did not start");
    }

    // Wait for the first hop, then run; read the server's own buffering
    // after two seconds, while everything is flowing.
    const auto give_up = Clock::now() + 5s;
    while (hops.load() == 0 && Clock::now() < give_up) std::this_thread::sleep_for(5ms);
    if (hops.load() == 0) {
        finish();
        throw std::runtime_error("no capture arrived");
    }
    const auto first = Clock::now();
    std::this_thread::sleep_for(2s);
    // These counters keep running from the stream's start; their values now are subtracted at the
    // end to leave out the start-up.
    const std::uint64_t silence_at_start = out_stats->zero_filled_samples.load();
    const std::uint64_t xruns_at_start = out_stats->xruns.load();
    WakeProbe probe;
    try {
        run.server = look_at_server(server);
    } catch (...) {
        finish();
        throw;
    }
    // `length` counts from the first hop and includes the 2 s wait and the looks. If those took
    // longer, this returns at once.
    std::this_thread::sleep_until(first + length);
    run.worst_wake_ms = probe.stop();
    finish();

    run.realtime = realtime.load();
    run.hops = hops.load();
    run.wakeups = wakeups.load();
    run.timeouts = timeouts.load();
    // From 102 hops on the line has the two points it needs.
    if (run.hops > 101) run.ms_per_hop = ms_per_hop(hop_times, 100, run.hops);
    for (std::size_t i = 100; i < run.hops; ++i) {
        run.longest_hop_gap_ms =
            std::max(run.longest_hop_gap_ms,
                     std::chrono::duration<double, std::milli>(hop_times[i] - hop_times[i - 1]).count());
    }
    // Unlike silence and server underruns, these three cover the whole run, start-up included.
    run.input_dropped = in_stats->dropped_samples.load();
    run.input_xruns = in_stats->xruns.load();
    run.output_dropped = out_stats->dropped_samples.load();
    run.allocations = allocations.load();
    run.silence = out_stats->zero_filled_samples.load() - silence_at_start;
    run.server_underruns = out_stats->xruns.load() - xruns_at_start;
    // Only the hops really captured are searched; the rest of the buffer is still zeros.
    run.lags = burst_lags(captured, run.hops * kHop, burst);
    run.path_latency_samples = static_cast<double>(latency_samples.load());
    run.load_after = load_average();
    return run;
}

}  // namespace audio_io::testing
