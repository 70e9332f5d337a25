// The echo scenario table: far-end speech in synthetic rooms (RT60 0.2, 0.4
// and 0.6 s), echo delays of 20, 80 and 200 ms, the far end's clock exact or
// ±100 ppm off, and a near-end talker for double talk from 10 s on. Ours
// runs through the echo-wav program, the comparator in process; both see the
// same signals. Prints a Markdown table.
//
//   echo_scenarios [SCRATCH_DIR]
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "echo_wav/scenario.hpp"
#include "speex_comparator.hpp"
#include "vlmx/denormals.hpp"

namespace sc = echo_wav::scenario;

namespace {

constexpr std::size_t kOurLatency = 382;
// The comparator's preprocessor holds one frame back (measured: its output
// matches the input best 480 samples later).
constexpr std::size_t kSpeexLatency = 480;
constexpr double kSeconds = 16.0;
constexpr std::size_t kTalkStart = 10 * sc::kRate;

struct Measures {
    double erle_first = 0, erle_converged = 0, si_sdr = 0, level = 0;
};

Measures measure(const std::vector<float>& echo, const std::vector<float>& near,
                 const std::vector<float>& out_aligned) {
    Measures m;
    m.erle_first = sc::erle_db(echo, out_aligned, 0, sc::kRate);
    m.erle_converged = sc::erle_db(echo, out_aligned, 7 * sc::kRate, kTalkStart);
    const std::span<const float> talk(out_aligned.data() + kTalkStart, near.size());
    m.si_sdr = sc::si_sdr_db(near, talk);
    m.level = sc::level_change_db(near, talk);
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    vlmx::flush_denormals_on_this_thread();
    const std::filesystem::path dir =
        argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::temp_directory_path() / "echo-scenarios";
    std::filesystem::create_directories(dir);
    auto far =
        sc::speech(dir, "en-us",
                   "The quarterly numbers look better than we expected. Thank you all for the hard work "
                   "this spring, and let us keep the schedule for the next release.",
                   kSeconds, -20.0);
    auto near = sc::speech(dir, "en-gb", "Could you repeat the part about the budget for next year please.",
                           kSeconds - 10.0, -22.0);
    if (!far || !near) {
        std::fprintf(stderr, "echo_scenarios: cannot make speech: %s\n",
                     (far ? near.error() : far.error()).c_str());
        return 1;
    }
    std::printf(
        "| RT60 s | delay ms | drift ppm | ERLE 1st s (ours / speex) | ERLE converged | "
        "near SI-SDR dB | near level dB |\n|---|---|---|---|---|---|---|\n");
    std::uint32_t seed = 1;
    for (double rt60 : {0.2, 0.4, 0.6}) {
        for (double delay : {20.0, 80.0, 200.0}) {
            for (double drift : {0.0, 100.0, -100.0}) {
                const auto room = sc::room_response(rt60, 0.25, seed++);
                const auto echo = sc::echo_of(*far, room, delay, drift);
                std::vector<float> mic = echo;
                for (std::size_t i = 0; i < near->size(); ++i) mic[kTalkStart + i] += (*near)[i];

                // Ours, through the tool.
                const auto ours_aligned = sc::through_echo_wav(ECHO_WAV_EXE, dir, mic, *far, kOurLatency);
                if (!ours_aligned) {
                    std::fprintf(stderr, "echo_scenarios: echo-wav failed\n");
                    return 1;
                }

                // The comparator, in process.
                std::vector<float> theirs = mic;
                SpeexComparator speex(sc::kRate, 480, 200.0);
                for (std::size_t i = 0; i + 480 <= theirs.size(); i += 480) {
                    speex.process(std::span(theirs).subspan(i, 480), std::span(*far).subspan(i, 480));
                }
                theirs.erase(theirs.begin(), theirs.begin() + kSpeexLatency);
                theirs.resize(mic.size(), 0.0f);
                const Measures a = measure(echo, *near, *ours_aligned);
                const Measures b = measure(echo, *near, theirs);
                std::printf(
                    "| %.1f | %.0f | %+.0f | %.1f / %.1f | %.1f / %.1f | %.1f / %.1f | %+.1f / %+.1f |\n",
                    rt60, delay, drift, a.erle_first, b.erle_first, a.erle_converged, b.erle_converged,
                    a.si_sdr, b.si_sdr, a.level, b.level);
                std::fflush(stdout);
            }
        }
    }
    std::filesystem::remove_all(dir);
    return 0;
}
