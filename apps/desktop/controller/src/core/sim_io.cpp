/*
 * Plays the part of audio hardware with threads that feed and drain an engine in blocks of BLOCK
 * samples. spawn and spawn_devices wrap their devices as callbacks for spawn_with, which starts a
 * microphone thread looping a synthetic voice, an output thread, a reference thread that pushes a
 * tone while a capture session is open, and a room thread when there are two room callbacks. The
 * threads share one atomic stop flag through a shared pointer, so it outlives a SimIo that has
 * detached them. stop() waits for the threads; destruction only signals them.
 */
#include "controller/core/sim_io.hpp"

#include <cmath>
#include <numbers>
#include <system_error>
#include <utility>

#include "vlmx/thread_name.hpp"

namespace sim {
namespace {

using Steady = std::chrono::steady_clock;

constexpr double VOICE_CYCLE = 0.5;  // s, one syllable
constexpr double VOICE_BURST = 0.3;  // s of each cycle that carries the envelope
constexpr double VOICE_RAMP = 0.02;  // s
constexpr double VOICE_LEVEL = 0.25;
constexpr std::uint32_t NOISE_SEED = 0x12345678;
constexpr double REFERENCE_HZ = 523.0;
constexpr double REFERENCE_LEVEL = 0.1;
constexpr double MEETING_HZ = 330.0;
constexpr double MEETING_LEVEL = 0.05;
constexpr auto IDLE_REFERENCE_CHECK = std::chrono::milliseconds(50);

// The table has one entry more than its 4096 steps so that lookup can read the right-hand
// neighbour of the last step without wrapping.
std::array<float, 4097> build_table() {
    std::array<float, 4097> table{};
    for (std::size_t i = 0; i < 4096; ++i) {
        table[i] = static_cast<float>(std::sin(2.0 * std::numbers::pi * static_cast<double>(i) / 4096.0));
    }
    // Exactly the first entry (the formula gives -2.4e-16 there).
    table[4096] = table[0];
    return table;
}

// Reduces a running phase to its part within one cycle, the range lookup expects: 2.75 gives 0.75.
double frac(double x) { return x - std::floor(x); }

// Runs `block` once per period against the start instant until stopped:
// late blocks run back to back, so the long-run rate stays exact.
template <typename Block>
void paced(const std::atomic<bool>& stop, Block&& block) {
    const auto start = Steady::now();
    if (stop.load(std::memory_order_relaxed)) return;
    for (std::uint64_t k = 1;; ++k) {
        block();
        // Deadlines count from the start instant, not from the previous wake-up, so oversleeping
        // does not add up. When a block overruns its deadline, this returns at once and the next
        // block follows.
        std::this_thread::sleep_until(start + k * PERIOD);
        if (stop.load(std::memory_order_relaxed)) return;
    }
}

std::uint64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

// Compares two running totals: three started and two ended means one session is open.
bool session_running(const system_audio_capture::backend::SimulatedCapture& capture) {
    return capture.sessions_started() > capture.sessions_ended();
}

// The sample counter n lives across sessions and keeps the tone's phase, while the start instant
// and k are renewed for each session, so a long pause is not made up with a burst of late blocks.
void run_reference(const std::atomic<bool>& stop, system_audio_capture::backend::SimulatedCapture& capture) {
    std::vector<float> block(BLOCK);
    std::uint64_t n = 0;
    while (!stop.load(std::memory_order_relaxed)) {
        const auto start = Steady::now();
        std::uint64_t k = 0;
        while (session_running(capture)) {
            // The block is computed with a copy of the counter, and n moves on only if the push is
            // accepted.
            std::uint64_t next = n;
            for (float& sample : block) {
                sample = static_cast<float>(
                    REFERENCE_LEVEL *
                    sin_cycles::lookup(frac(REFERENCE_HZ * static_cast<double>(next) / RATE)));
                ++next;
            }
            // The block's length in nanoseconds, used to date it back to its first sample; 480
            // frames at 48000 Hz would give 10,000,000. The lower bound of 1 avoids dividing by
            // zero when no rate is set, and the push below stops at 0 so the unsigned time cannot
            // wrap.
            const std::uint64_t span_ns =
                BLOCK * 1'000'000'000ull / std::max<std::uint32_t>(capture.rate(), 1);
            const std::uint64_t now = monotonic_ns();
            // A block that finds the session just ended is not played: the
            // tone goes on from it in the next session.
            if (capture.push_at(now > span_ns ? now - span_ns : 0, block)) n = next;
            ++k;
            std::this_thread::sleep_until(start + k * PERIOD);
            if (stop.load(std::memory_order_relaxed)) return;
        }
        std::this_thread::sleep_for(IDLE_REFERENCE_CHECK);
    }
}

// The name is captured as a bare pointer, so it must outlive the thread, as string literals do. An
// exception leaving a thread's function would end the whole process, hence the catch inside; a
// failure to create the thread is still thrown to the caller.
std::thread start_thread(const char* name, std::function<void()> body) {
    return std::thread([name, body = std::move(body)] {
        vlmx::set_current_thread_name(name);
        try {
            body();
        } catch (...) {
            // A failing device callback ends only its own thread.
        }
    });
}

}  // namespace

namespace sin_cycles {

// The reference is bound during static initialisation, so lookup must not be called from another
// file's static initialisers.
const std::array<float, 4097>& TABLE = []() -> const std::array<float, 4097>& {
    static const std::array<float, 4097> table = build_table();
    return table;
}();

// Linear interpolation of a sine, with x in cycles and never negative. For x = 0.25 the scaled
// value is 1024 and w is 0, giving entry 1024, which is 1. For x = 1 the index is held at 4095 and
// w becomes 1, so the closing entry is read and the result is 0.
double lookup(double x) {
    const double scaled = 4096.0 * x;
    std::size_t j = static_cast<std::size_t>(std::floor(scaled));
    if (j > 4095) j = 4095;
    const double w = scaled - static_cast<double>(j);
    return (1.0 - w) * static_cast<double>(TABLE[j]) + w * static_cast<double>(TABLE[j + 1]);
}

}  // namespace sin_cycles

double voice_envelope(double g) {
    if (g >= VOICE_BURST) return 0.0;
    const double x = std::min(std::min(g, VOICE_BURST - g) / VOICE_RAMP, 1.0);
    return VOICE_LEVEL * (0.5 - 0.5 * std::cos(std::numbers::pi * (1.0 - x)));
}

std::vector<float> voice_buffer() {
    std::vector<float> voice(VOICE_SAMPLES);
    // The fixed seed makes every run produce the same buffer. It must not be zero, because the
    // shifts and xors below would then yield only zeros.
    std::uint32_t state = NOISE_SEED;
    for (std::size_t n = 0; n < VOICE_SAMPLES; ++n) {
        const double t = static_cast<double>(n) / RATE;
        const double e = voice_envelope(std::fmod(t, VOICE_CYCLE));
        const double f0 = 140.0 + 20.0 * sin_cycles::lookup(frac(2.0 * t));
        double h = 0.0;
        // Sums six harmonics, each weakened by its number, so the third counts a third as much as
        // the first.
        for (int k = 1; k <= 6; ++k) h += sin_cycles::lookup(frac(k * f0 * t)) / k;
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        const double u = static_cast<double>(state) / 4294967295.0;
        // Noise stays within 0.01 either side of zero and is added outside the envelope, so the
        // signal is not digitally silent between bursts.
        const double noise = (u - 0.5) * 0.02;
        voice[n] = static_cast<float>(e * h + noise);
    }
    return voice;
}

std::expected<SimIo, std::string> SimIo::spawn(
    audio_io::capture::CaptureSink capture, audio_io::playback::PlaybackSource playback,
    std::shared_ptr<system_audio_capture::backend::SimulatedCapture> reference) {
    return spawn_with(
        [capture = std::move(capture)](std::span<const float> block) mutable {
            capture.push_interleaved(block);
            return true;
        },
        [playback = std::move(playback)](std::span<float> block) mutable {
            playback.fill_interleaved(block);
            return true;
        },
        std::move(reference), {});
}

std::expected<SimIo, std::string> SimIo::spawn_devices(
    audio_engine::sim::SimDevices devices,
    std::shared_ptr<system_audio_capture::backend::SimulatedCapture> reference) {
    // The order matters: the room thread calls the first entry and then the second in each period,
    // and spawn_with starts that thread only for exactly two entries.
    std::vector<FillBlock> room;
    room.emplace_back(
        [ret = audio_engine::sim::SimSpkRet(devices), m = std::uint64_t{0}](std::span<float> block) mutable {
            for (float& sample : block) {
                sample = static_cast<float>(MEETING_LEVEL * std::sin(2.0 * std::numbers::pi * MEETING_HZ *
                                                                     static_cast<double>(m) / RATE));
                // The counter lives in the callback and runs on from block to block, so the tone
                // has no jump at block borders.
                ++m;
            }
            return ret.push(block);
        });
    room.emplace_back([speaker = audio_engine::sim::SimSpeaker(devices)](std::span<float> block) {
        return speaker.fill(block);
    });
    return spawn_with([capture = audio_engine::sim::SimCapture(devices)](
                          std::span<const float> block) { return capture.push(block); },
                      [playback = audio_engine::sim::SimPlayback(devices)](std::span<float> block) {
                          return playback.fill(block);
                      },
                      std::move(reference), std::move(room));
}

std::expected<SimIo, std::string> SimIo::spawn_with(
    PushBlock push, FillBlock fill,
    std::shared_ptr<system_audio_capture::backend::SimulatedCapture> reference, std::vector<FillBlock> room) {
    SimIo io;
    const std::shared_ptr<std::atomic<bool>> stop = io.stop_;
    // move_only_function is not copyable, so each thread body takes its
    // callbacks through a shared holder.
    auto push_holder = std::make_shared<PushBlock>(std::move(push));
    auto fill_holder = std::make_shared<FillBlock>(std::move(fill));
    try {
        io.threads_.push_back(start_thread("vlmx-sim-mic", [stop, push_holder] {
            // Built on the new thread, so the caller does not wait for the synthesis.
            const std::vector<float> voice = voice_buffer();
            std::size_t offset = 0;
            paced(*stop, [&] {
                (*push_holder)(std::span<const float>(voice).subspan(offset, BLOCK));
                // The voice loops without a gap. subspan needs a whole block after the offset, so
                // VOICE_SAMPLES has to be a multiple of BLOCK.
                offset = (offset + BLOCK) % voice.size();
            });
        }));
    } catch (const std::system_error&) {
        return std::unexpected(std::string("spawn simulated microphone"));
    }
    try {
        io.threads_.push_back(start_thread("vlmx-sim-out", [stop, fill_holder] {
            std::vector<float> block(BLOCK, 0.0f);
            paced(*stop, [&] { (*fill_holder)(block); });
        }));
    } catch (const std::system_error&) {
        // Threads already started are joined before the error is returned; the first spawn has
        // none to stop.
        io.stop();
        return std::unexpected(std::string("spawn simulated output"));
    }
    try {
        io.threads_.push_back(start_thread("vlmx-sim-ref", [stop, reference] {
            if (reference) run_reference(*stop, *reference);
        }));
    } catch (const std::system_error&) {
        io.stop();
        return std::unexpected(std::string("spawn simulated system audio"));
    }
    if (room.size() == 2) {
        auto room_holder = std::make_shared<std::vector<FillBlock>>(std::move(room));
        try {
            io.threads_.push_back(start_thread("vlmx-sim-room", [stop, room_holder] {
                std::vector<float> block(BLOCK, 0.0f);
                paced(*stop, [&] {
                    (*room_holder)[0](block);
                    (*room_holder)[1](block);
                });
            }));
        } catch (const std::system_error&) {
            io.stop();
            return std::unexpected(std::string("spawn simulated room devices"));
        }
    }
    return io;
}

SimIo& SimIo::operator=(SimIo&& other) noexcept {
    if (this != &other) {
        // The old threads must be signalled and detached before the vector is replaced, since
        // destroying a joinable std::thread terminates the process. The flag is tested because a
        // moved-from SimIo has none.
        if (stop_) stop_->store(true);
        for (auto& t : threads_) {
            if (t.joinable()) t.detach();
        }
        stop_ = std::move(other.stop_);
        threads_ = std::move(other.threads_);
    }
    return *this;
}

// Does not wait: detached threads hold their own references to the flag and callbacks and end at
// their next check.
SimIo::~SimIo() {
    if (stop_) stop_->store(true);
    for (auto& t : threads_) {
        if (t.joinable()) t.detach();
    }
}

// Returns once every thread has ended, after which no callback runs. That takes about one period,
// or up to roughly 50 ms for an idle reference thread. It must not be called from one of these
// threads, which would then join itself; a repeated call finds nothing left to join.
void SimIo::stop() {
    if (stop_) stop_->store(true);
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
    threads_.clear();
}

}  // namespace sim
