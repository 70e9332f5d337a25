// The device layer's loop (audio_io/testing/path_loop.hpp) on a private
// PulseAudio server, several runs in a row: the loop's measured latency
// against the path's report plus the server's buffering as pactl lists it,
// each part of that buffering, the silence played and the machine's load.
// On a machine that keeps the server on time the two agree within a few
// milliseconds; how far they part on a busy one is the figure.
//
//   path_loop_probe [runs [seconds]]
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>

#include "audio_io/testing/path_loop.hpp"
#include "audio_io/testing/pulse_server.hpp"
#include "bench_common/arguments.hpp"

namespace {

constexpr const char* kUsage = "usage: path_loop_probe [runs [seconds]]";

}  // namespace

int main(int argc, char** argv) {
    if (argc > 3) {
        std::fprintf(stderr, "%s\n", kUsage);
        return 2;
    }
    const auto runs = argc > 1 ? bench_common::small_number(argv[1], 100) : std::optional<unsigned>(3);
    const auto seconds = argc > 2 ? bench_common::small_number(argv[2], 600) : std::optional<unsigned>(10);
    if (!runs || !seconds || *seconds < 6) {
        std::fprintf(stderr, "%s (runs 1..100, seconds 6..600)\n", kUsage);
        return 2;
    }
    try {
        for (unsigned i = 1; i <= *runs; ++i) {
            audio_io::testing::PulseServer server(audio_io::testing::PulseServerOptions{.pipewire = false});
            const auto run = audio_io::testing::run_path_loop(server, std::chrono::seconds(*seconds));
            std::printf("run %u: %s; measured minus expected %+.2f ms\n", i, run.summary().c_str(),
                        (run.mean_lag() - run.expected_lag()) / 48.0);
            std::fflush(stdout);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "path_loop_probe: %s\n", e.what());
        return 1;
    }
    return 0;
}
