// A capture path and a playback path on a private PulseAudio server, joined
// into a loop: what the playback path plays into a null sink comes back
// through a 44.1 kHz source remapped from the sink's monitor. A processing
// thread at a real-time priority (as the engine's runs) turns every captured
// hop into one played hop, with a marker burst once a second, and the loop's
// latency is the lag at which each burst comes back.
//
// The device layer's integration test judges what holds on any machine (hops
// on time, nothing lost or allocated, a latency that does not move); the
// path_loop_probe benchmark prints the latency against what the path and the
// server report, which only a machine that keeps its sound server on time
// can match.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "audio_io/testing/pulse_server.hpp"

namespace audio_io::testing {

// What the server says it buffers, in µs, averaged over many looks with
// pactl while the loop runs (its buffers fill and drain between callbacks),
// with the smallest and largest sum seen.
struct ServerBuffering {
    double sink_input_buffer_us = 0;
    double sink_us = 0;
    double source_output_buffer_us = 0;
    double source_us = 0;
    double smallest_sum_us = 0;
    double largest_sum_us = 0;
    std::string last_listing;  // the last look's sink inputs and source outputs

    double sum_us() const { return sink_input_buffer_us + sink_us + source_output_buffer_us + source_us; }
};

struct PathLoopRun {
    bool realtime = false;  // the processing thread got its real-time priority
    std::size_t hops = 0;
    double ms_per_hop = 0;  // least-squares slope from the 100th hop on
    std::size_t wakeups = 0;
    std::size_t timeouts = 0;
    double longest_hop_gap_ms = 0;
    std::uint64_t input_dropped = 0;
    std::uint64_t input_xruns = 0;
    std::uint64_t output_dropped = 0;
    std::size_t allocations = 0;  // by the processing thread after warm-up
    // After the first two seconds of flow:
    std::uint64_t silence = 0;  // samples the playback device was given as zeros
    std::uint64_t server_underruns = 0;
    double worst_wake_ms = 0;         // how late an ordinary thread woke from 2 ms sleeps
    std::vector<double> lags;         // samples at 48 kHz, one per marker burst
    double path_latency_samples = 0;  // the playback path's own report
    ServerBuffering server;
    std::string load_before;
    std::string load_after;

    double mean_lag() const;
    // The path's latency, the server's buffering in both directions and the
    // capture converter's own delay, in samples at 48 kHz.
    double expected_lag() const;
    // One line with every figure, for a test's or a benchmark's output.
    std::string summary() const;
};

// Runs the loop for `length` after the first captured hop on `server`
// (PulseAudio: pipewire-pulse gives a remapped source no rate of its own).
// Throws std::runtime_error when a device or path does not open or no
// capture arrives.
PathLoopRun run_path_loop(PulseServer& server, std::chrono::seconds length);

}  // namespace audio_io::testing
