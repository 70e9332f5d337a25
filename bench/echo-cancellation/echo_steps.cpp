// How the echo canceller holds over a long call: far-end speech in a room
// (RT60 0.4 s, 80 ms away) with the far end's clock exact or ±100 ppm off
// for two minutes, and with the reference slipping by 1 ms or 4 ms either way
// at 40.3 s, on an exact clock and on one 100 ppm off. Runs the echo-wav program; prints a Markdown table of
// the worst 1 s ERLE after convergence (the half second after a step left out), how long after the step
// windows stayed under 20 dB, and what the step itself cost: the same far end without the step (the "still"
// run, whose first minute is the same signal) dips in the same windows, so each window after the step is
// compared with its unstepped twin (the run of the same drift).
//
//   echo_steps [SCRATCH_DIR] [--strength S] [--windows]
//
// --windows lists every window under 20 dB on standard error.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "echo_wav/scenario.hpp"
#include "vlmx/denormals.hpp"

namespace sc = echo_wav::scenario;

namespace {

constexpr std::size_t kLatency = 382;
constexpr std::size_t kConverged = 5 * sc::kRate;

struct Case {
    const char* name;
    double seconds;
    double drift_ppm;
    double step_ms;  // at 40.3 s; 0 for none
};

}  // namespace

int main(int argc, char** argv) {
    vlmx::flush_denormals_on_this_thread();
    std::filesystem::path dir = std::filesystem::temp_directory_path() / "echo-steps";
    std::string strength = "0.5";
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--strength") == 0 && i + 1 < argc) {
            strength = argv[++i];
        } else if (std::strcmp(argv[i], "--windows") == 0) {
            verbose = true;
        } else {
            dir = argv[i];
        }
    }
    std::filesystem::create_directories(dir);
    auto far = sc::speech(dir, "en-us",
                          "The quarterly numbers look better than we expected. Thank you all for the hard "
                          "work this spring, and let us keep the schedule for the next release.",
                          120.0, -20.0);
    if (!far) {
        std::fprintf(stderr, "echo_steps: cannot make speech: %s\n", far.error().c_str());
        return 1;
    }
    const Case cases[] = {
        {"still", 120.0, 0.0, 0.0},
        {"+100 ppm", 120.0, 100.0, 0.0},
        {"-100 ppm", 120.0, -100.0, 0.0},
        {"step +1 ms", 60.0, 0.0, 1.0},
        {"step -1 ms", 60.0, 0.0, -1.0},
        {"step +4 ms", 60.0, 0.0, 4.0},
        {"step -4 ms", 60.0, 0.0, -4.0},
        {"+100 ppm, step +1 ms", 60.0, 100.0, 1.0},
        {"+100 ppm, step -4 ms", 60.0, 100.0, -4.0},
        {"-100 ppm, step -1 ms", 60.0, -100.0, -1.0},
        {"-100 ppm, step +4 ms", 60.0, -100.0, 4.0},
    };
    const auto room = sc::room_response(0.4, 0.25, 5);
    std::printf(
        "| scenario | worst 1 s ERLE dB | under 20 dB after the step s | worst loss against no step dB | "
        "more than 3 dB below no step until s |\n|---|---|---|---|---|\n");
    std::map<double, std::vector<sc::WindowErle>> unstepped;  // by drift
    for (const Case& c : cases) {
        const std::vector<float> part(far->begin(),
                                      far->begin() + static_cast<std::ptrdiff_t>(c.seconds * sc::kRate));
        const auto echo = sc::echo_of(part, room, 80.0, c.drift_ppm);
        const std::size_t step_at = c.step_ms != 0.0 ? static_cast<std::size_t>(40.3 * sc::kRate) : 0;
        const auto reference = sc::with_reference_step(
            part, step_at, static_cast<std::ptrdiff_t>(c.step_ms * sc::kRate / 1000.0));
        const auto aligned =
            sc::through_echo_wav(ECHO_WAV_EXE, dir, echo, reference, kLatency, {"--strength", strength});
        if (!aligned) {
            std::fprintf(stderr, "echo_steps: echo-wav failed\n");
            return 1;
        }
        const sc::Hold h = sc::hold(echo, *aligned, kConverged, step_at, 20.0);
        if (verbose) {
            for (const auto& w : sc::windowed_erle(echo, *aligned, sc::kRate, sc::kRate / 10, -60.0)) {
                if (w.start >= kConverged && w.erle_db < 20.0) {
                    std::fprintf(stderr, "  %s: 1 s from %.1f s: %.1f dB\n", c.name,
                                 static_cast<double>(w.start) / sc::kRate, w.erle_db);
                }
            }
        }
        const auto windows = sc::windowed_erle(echo, *aligned, sc::kRate, sc::kRate / 10, -60.0);
        if (c.step_ms == 0.0) unstepped[c.drift_ppm] = windows;
        double loss = 0.0, behind_s = 0.0;
        if (step_at != 0) {
            for (const auto& w : windows) {
                if (w.start + sc::kRate <= step_at) continue;
                for (const auto& u : unstepped[c.drift_ppm]) {
                    if (u.start != w.start) continue;
                    loss = std::max(loss, u.erle_db - w.erle_db);
                    if (u.erle_db - w.erle_db > 3.0) {
                        behind_s = std::max(behind_s,
                                            static_cast<double>(w.start + sc::kRate - step_at) / sc::kRate);
                    }
                }
            }
        }
        if (step_at != 0) {
            std::printf("| %s | %.1f | %.1f | %.1f | %.1f |\n", c.name, h.worst_db, h.recovery_s, loss,
                        behind_s);
        } else {
            std::printf("| %s | %.1f | %.1f | | |\n", c.name, h.worst_db, h.recovery_s);
        }
        std::fflush(stdout);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
