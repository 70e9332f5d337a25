/*
 * Builds synthetic echo recordings and measures how well a canceller removes the echo from them. A
 * typical run makes far-end audio with speech, shapes it with room_response and echo_of into what
 * a microphone would pick up, sends both through the program and compares input with output.
 * External programs are started through run_program and exchange audio as files in a folder the
 * caller supplies. The measuring functions compare samples by index, so the output must have its
 * latency removed first, as through_echo_wav does.
 */
#include "echo_wav/scenario.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "chain_wav/wav.hpp"
#include "kissfft/kiss_fftr.h"

extern char** environ;

namespace echo_wav::scenario {

std::vector<float> room_response(double rt60_s, double path_gain, std::uint32_t seed) {
    // The response is cut at 0.6 s however long the decay is, which bounds its length; the decay
    // rate still follows the full rt60_s.
    const std::size_t n = static_cast<std::size_t>(std::min(rt60_s, 0.6) * kRate);
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<double> h(n);
    double energy = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        // 60 dB of amplitude decay over rt60: exp(−6.908 t / rt60).
        h[k] = noise(rng) * std::exp(-6.907755 * static_cast<double>(k) / (rt60_s * kRate));
        energy += h[k] * h[k];
    }
    std::vector<float> out(n);
    // Scales the squares to add up to path_gain. For a noise-like input the echo then has about
    // path_gain times its power, so 0.25 puts it roughly 6 dB down.
    const double scale = std::sqrt(path_gain / energy);
    for (std::size_t k = 0; k < n; ++k) out[k] = static_cast<float>(h[k] * scale);
    return out;
}

namespace {

// Cubic (Catmull-Rom) read of x at a fractional position; 0 outside.
double cubic_at(std::span<const float> x, double pos) {
    // Reading zeros outside the signal lets the caller ask for positions before the start or past
    // the end without checks of its own.
    const auto at = [&](std::ptrdiff_t i) {
        return i < 0 || i >= static_cast<std::ptrdiff_t>(x.size())
                   ? 0.0
                   : static_cast<double>(x[static_cast<std::size_t>(i)]);
    };
    // Rounding down rather than towards zero keeps t in 0..1 for negative positions too: -0.25
    // gives base -1 and t 0.75.
    const double base = std::floor(pos);
    const double t = pos - base;
    const auto i = static_cast<std::ptrdiff_t>(base);
    const double p0 = at(i - 1), p1 = at(i), p2 = at(i + 1), p3 = at(i + 2);
    // At t = 0 this is exactly p1, so whole-sample positions pass unchanged. Halfway it gives (9 *
    // (p1 + p2) - p0 - p3) / 16.
    return p1 +
           0.5 * t * (p2 - p0 + t * (2.0 * p0 - 5.0 * p1 + 4.0 * p2 - p3 + t * (3.0 * (p1 - p2) + p3 - p0)));
}

}  // namespace

// Convolves far with the response, then resamples the result to add delay and clock drift. The
// output is as long as far, so the tail of the room after the end is lost.
std::vector<float> echo_of(std::span<const float> far, std::span<const float> response, double delay_ms,
                           double drift_ppm) {
    // One large real FFT: a scenario is a few seconds long.
    std::size_t n = 1;
    while (n < far.size() + response.size()) n *= 2;
    // n is at least the two lengths together, so the circular convolution of the FFT does not wrap
    // the tail round onto the start.
    kiss_fftr_cfg forward = kiss_fftr_alloc(static_cast<int>(n), 0, nullptr, nullptr);
    kiss_fftr_cfg inverse = kiss_fftr_alloc(static_cast<int>(n), 1, nullptr, nullptr);
    std::vector<float> a(n, 0.0f), b(n, 0.0f);
    std::copy(far.begin(), far.end(), a.begin());
    std::copy(response.begin(), response.end(), b.begin());
    std::vector<kiss_fft_cpx> fa(n / 2 + 1), fb(n / 2 + 1);
    kiss_fftr(forward, a.data(), fa.data());
    kiss_fftr(forward, b.data(), fb.data());
    for (std::size_t k = 0; k < fa.size(); ++k) {
        // Copies are needed because the product overwrites fa[k], and its imaginary part still
        // uses the old real part.
        const kiss_fft_cpx x = fa[k], y = fb[k];
        fa[k].r = x.r * y.r - x.i * y.i;
        fa[k].i = x.r * y.i + x.i * y.r;
    }
    kiss_fftri(inverse, fa.data(), a.data());
    kiss_fftr_free(forward);
    kiss_fftr_free(inverse);
    std::vector<float> wet(far.size());
    // kissfft does not scale, so forward and inverse together multiply by n; dividing restores the
    // level.
    for (std::size_t i = 0; i < wet.size(); ++i) wet[i] = a[i] / static_cast<float>(n);
    std::vector<float> out(far.size(), 0.0f);
    const double delay = delay_ms * kRate / 1000.0;
    const double step = 1.0 + drift_ppm * 1e-6;
    for (std::size_t n = 0; n < out.size(); ++n) {
        // Output sample n reads the echo at n * step - delay. A delay of 20 ms is 960 samples, so
        // the output starts with 960 zeros. A drift of 100 ppm moves the reading point 48 samples
        // ahead after 10 s, which shortens the delay by that much.
        out[n] = static_cast<float>(cubic_at(wet, static_cast<double>(n) * step - delay));
    }
    return out;
}

// Starts a program, waits for it and returns true only if it exited with 0. No shell is involved,
// so an argument with spaces stays one argument.
bool run_program(const std::vector<std::string>& argv, const std::filesystem::path& stdout_path) {
    std::vector<char*> args;
    // The pointers refer to the strings in argv, which must stay alive and unchanged until the
    // spawn call returns.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With an empty path the child keeps the caller's standard output. Otherwise descriptor 1 is
    // redirected in the child alone, replacing the file's old content.
    if (!stdout_path.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
    }
    pid_t pid = 0;
    // The p variant searches PATH for a bare name such as "sox"; a name containing a slash is used
    // as a path.
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Simulates a jump in the reference's timing from sample at onwards. With at = 1000 and shift =
// 480, samples 1000 to 1479 are silent and far[1000] follows at 1480. With shift = -480, far[1480]
// comes at 1000 and the last 480 samples are silent.
std::vector<float> with_reference_step(std::span<const float> far, std::size_t at, std::ptrdiff_t shift) {
    std::vector<float> out(far.begin(), far.end());
    const auto size = static_cast<std::ptrdiff_t>(far.size());
    for (std::size_t i = std::min(at, out.size()); i < out.size(); ++i) {
        const auto from = static_cast<std::ptrdiff_t>(i) - shift;
        const bool gap = shift > 0 && from < static_cast<std::ptrdiff_t>(at);
        out[i] = gap || from < 0 || from >= size ? 0.0f : far[static_cast<std::size_t>(from)];
    }
    return out;
}

// Speaks the text once, brings it to the wanted level and repeats it with pauses until the
// requested length is filled. The file names contain the voice, so a second call with the same
// voice and folder overwrites the first one's files.
std::expected<std::vector<float>, std::string> speech(const std::filesystem::path& folder,
                                                      const std::string& voice, const std::string& text,
                                                      double seconds, double level_dbfs) {
    const auto raw = folder / ("speech-" + voice + "-raw.wav");
    const auto resampled = folder / ("speech-" + voice + ".wav");
    if (!run_program({"espeak-ng", "-v", voice, "-s", "150", "-w", raw.string(), text})) {
        return std::unexpected("espeak-ng failed");
    }
    if (!run_program({"sox", raw.string(), "-r", "48000", "-c", "1", "-b", "32", "-e", "floating-point",
                      resampled.string()})) {
        return std::unexpected("sox failed");
    }
    auto once = chain_wav::read_mono_48k(resampled);
    if (!once) return std::unexpected(once.error());
    double energy = 0.0;
    for (float v : *once) energy += static_cast<double>(v) * v;
    const double rms = std::sqrt(energy / static_cast<double>(std::max<std::size_t>(once->size(), 1)));
    // A level of -20 dBFS asks for an RMS of 0.1, so speech at 0.02 gets a gain of 5. Silence gets
    // 0 instead of a division by zero. The level is that of one utterance, without the added
    // pauses.
    const double gain = rms > 0.0 ? std::pow(10.0, level_dbfs / 20.0) / rms : 0.0;
    const auto total = static_cast<std::size_t>(seconds * kRate);
    std::vector<float> out;
    out.reserve(total);
    const std::size_t pause = kRate / 4;
    while (out.size() < total) {
        for (float v : *once) {
            if (out.size() == total) break;
            out.push_back(static_cast<float>(v * gain));
        }
        // The pause also guarantees progress: even an utterance without samples lets the outer
        // loop reach its total.
        for (std::size_t i = 0; i < pause && out.size() < total; ++i) out.push_back(0.0f);
    }
    return out;
}

// Ratio of echo energy to residual energy over from..to, cut to the shorter signal. A residual
// with a hundredth of the energy gives 20 dB. The tiny starting values keep the logarithm finite,
// and an empty range gives 0 dB.
double erle_db(std::span<const float> echo, std::span<const float> residual, std::size_t from,
               std::size_t to) {
    double e = 1e-12, r = 1e-12;
    for (std::size_t i = from; i < std::min({to, echo.size(), residual.size()}); ++i) {
        e += static_cast<double>(echo[i]) * echo[i];
        r += static_cast<double>(residual[i]) * residual[i];
    }
    return 10.0 * std::log10(e / r);
}

std::vector<WindowErle> windowed_erle(std::span<const float> echo, std::span<const float> residual,
                                      std::size_t window, std::size_t step, double min_echo_dbfs) {
    std::vector<WindowErle> out;
    const std::size_t n = std::min(echo.size(), residual.size());
    // The energy a window has at the minimum level: 48000 samples at -60 dBFS need 0.048. Quieter
    // windows are left out, since their ratio would say little about cancelling.
    const double floor = static_cast<double>(window) * std::pow(10.0, min_echo_dbfs / 10.0);
    // Only full windows are measured, and a step of 0 gives no windows rather than an endless
    // loop.
    for (std::size_t start = 0; step > 0 && start + window <= n; start += step) {
        double e = 0.0;
        for (std::size_t i = start; i < start + window; ++i) e += static_cast<double>(echo[i]) * echo[i];
        if (e < floor) continue;
        out.push_back({start, erle_db(echo, residual, start, start + window)});
    }
    return out;
}

// Finds the worst one-second window from sample from on, and how long the cancelling stays below
// floor_db after a change at step_at. A step_at of 0 means there is no change.
Hold hold(std::span<const float> echo, std::span<const float> residual, std::size_t from, std::size_t step_at,
          double floor_db) {
    // If no window counts towards the worst value, worst_db stays at 1e9, so callers should expect
    // that value.
    Hold h{1e9, 0.0};
    const std::size_t grace = kRate / 2;
    for (const WindowErle& w : windowed_erle(echo, residual, kRate, kRate / 10, -60.0)) {
        if (w.start < from) continue;
        // Windows that overlap the change or start less than half a second after it do not count
        // as worst. With a change at 480000, starts at 432000 and 504000 still count, and those
        // between do not.
        const bool spans_step = step_at > 0 && w.start + kRate > step_at && w.start < step_at + grace;
        if (!spans_step) h.worst_db = std::min(h.worst_db, w.erle_db);
        if (step_at > 0 && w.start + kRate > step_at && w.erle_db < floor_db) {
            const double after =
                (static_cast<double>(w.start) + kRate * 0.1 - static_cast<double>(step_at)) / kRate;
            // Keeps the last failing window, plus one hop of 0.1 s: if the window starting 0.3 s
            // after the change is the last one below the floor, recovery is 0.4 s. Negative times
            // from earlier starts lose against the initial 0.
            h.recovery_s = std::max(h.recovery_s, after);
        }
    }
    return h;
}

double si_sdr_db(std::span<const float> target, std::span<const float> estimate) {
    const std::size_t n = std::min(target.size(), estimate.size());
    double dot = 0.0, tt = 1e-12;
    for (std::size_t i = 0; i < n; ++i) {
        dot += static_cast<double>(target[i]) * estimate[i];
        tt += static_cast<double>(target[i]) * target[i];
    }
    // The best-fitting gain of target within estimate. Because of it a plain volume change does
    // not count as noise; only what is left after subtracting the scaled target does.
    const double alpha = dot / tt;
    double signal = 1e-12, noise = 1e-12;
    for (std::size_t i = 0; i < n; ++i) {
        const double s = alpha * target[i];
        const double d = estimate[i] - s;
        signal += s * s;
        noise += d * d;
    }
    return 10.0 * std::log10(signal / noise);
}

// Positive when b has more total energy than a. Energies are sums, not means, so the two spans
// should be equally long.
double level_change_db(std::span<const float> a, std::span<const float> b) {
    double ea = 1e-12, eb = 1e-12;
    for (float v : a) ea += static_cast<double>(v) * v;
    for (float v : b) eb += static_cast<double>(v) * v;
    return 10.0 * std::log10(eb / ea);
}

std::optional<std::vector<float>> through_echo_wav(const std::string& exe,
                                                   const std::filesystem::path& folder,
                                                   std::span<const float> mic, std::span<const float> far,
                                                   std::size_t latency,
                                                   const std::vector<std::string>& args) {
    std::vector<std::string> argv{exe, (folder / "mic.wav").string(), (folder / "far.wav").string(),
                                  (folder / "out.wav").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!chain_wav::write_wav_float(folder / "mic.wav", mic) ||
        !chain_wav::write_wav_float(folder / "far.wav", far) || !run_program(argv, folder / "stats.json")) {
        return std::nullopt;
    }
    auto out = chain_wav::read_mono_48k(folder / "out.wav");
    if (!out || out->size() < latency) return std::nullopt;
    // Dropping the first latency samples lines the output up with mic. The end then lacks that
    // many samples and is filled with zeros.
    std::vector<float> aligned(out->begin() + static_cast<std::ptrdiff_t>(latency), out->end());
    aligned.resize(mic.size(), 0.0f);
    return aligned;
}

}  // namespace echo_wav::scenario
