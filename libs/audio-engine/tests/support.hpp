// Test helpers: pipelines, test sound sources and suppressors, and a thread
// that plays simulated devices in real time.
#pragma once
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio_core/pipeline.hpp"
#include "audio_core/suppressor.hpp"
#include "audio_engine/engine.hpp"
#include "sound_library/source.hpp"
#include "vlmx/thread_name.hpp"

namespace engine_test {

using audio_core::pipeline::Pipeline;
using audio_core::pipeline::PipelineConfig;
using audio_core::pipeline::PipelineMode;

// Under ThreadSanitizer a hop takes many times its real-time budget, so the
// simulated devices, paced by the clock, run ahead of the engine and what
// comes out tells how fast the sanitizer is. The threads meet there as they
// do in Release, which is what that build checks; what the engine played is
// judged only where hops keep up with the clock.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kHopsKeepUp = false;
#else
inline constexpr bool kHopsKeepUp = true;
#endif

inline Pipeline make_pipeline(PipelineMode::Kind mode = PipelineMode::Kind::Original,
                              std::unique_ptr<audio_core::suppressor::NoiseSuppressor> suppressor = nullptr) {
    PipelineConfig config;
    config.mode = PipelineMode::named(mode);
    auto made = Pipeline::create(config, std::move(suppressor));
    if (!made) throw std::runtime_error(made.error().full_text());
    return std::move(*made);
}

inline audio_engine::config::SimConfig sim_config() {
    audio_engine::config::SimConfig config;
    config.engine.realtime = false;
    return config;
}

inline double rms(const float* x, std::size_t n) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += static_cast<double>(x[i]) * x[i];
    return n ? std::sqrt(sum / static_cast<double>(n)) : 0.0;
}

inline double db(double ratio) { return 20.0 * std::log10(std::max(ratio, 1e-12)); }

// Polls `done` every millisecond for at most `limit`.
template <typename F>
bool eventually(F&& done, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

// Plays a simulated microphone and output in real time on its own thread,
// as devices would: a block of `in_block` frames of `signal` is pushed once
// it has been "recorded" (at the time of its last frame), and a block of
// `out_block` frames is pulled into `output` when it is due to play. A
// microphone whose clock runs `input_speed` times as fast as the output's
// delivers that much more (or less) audio in the same time.
class SimDriver {
public:
    using Signal = std::function<float(std::size_t index)>;

    // The output block size may change with the number of frames pulled.
    using BlockSize = std::function<std::size_t(std::size_t pulled)>;

    SimDriver(audio_io::capture::CaptureSink capture, audio_io::playback::PlaybackSource playback,
              Signal signal, double seconds, std::size_t in_block = 256, std::size_t out_block = 128)
        : SimDriver(std::move(capture), std::move(playback), std::move(signal), seconds, in_block,
                    BlockSize([out_block](std::size_t) { return out_block; })) {}

    SimDriver(audio_io::capture::CaptureSink capture, audio_io::playback::PlaybackSource playback,
              Signal signal, double seconds, std::size_t in_block, BlockSize out_block,
              double input_speed = 1.0)
        : input_(static_cast<std::size_t>(seconds * 48000 * std::max(input_speed, 1.0))),
          output_(static_cast<std::size_t>(seconds * 48000), 0.0f) {
        for (std::size_t i = 0; i < input_.size(); ++i) input_[i] = signal(i);
        thread_ = std::thread([this, capture = std::move(capture), playback = std::move(playback), in_block,
                               out_block, input_speed]() mutable {
            vlmx::set_current_thread_name("sim-driver");
            const auto start = std::chrono::steady_clock::now();
            std::size_t pushed = 0, pulled = 0;
            while (pulled + out_block(pulled) <= output_.size() && !stop_.load()) {
                const double t =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                const auto due = static_cast<std::size_t>(t * 48000.0);
                const auto recorded = static_cast<std::size_t>(t * 48000.0 * input_speed);
                while (pushed + in_block <= std::min(recorded, input_.size())) {
                    capture.push_interleaved<float>(std::span<const float>(input_.data() + pushed, in_block));
                    pushed += in_block;
                }
                for (std::size_t n = out_block(pulled); pulled + n <= std::min(due, output_.size());
                     n = out_block(pulled)) {
                    playback.fill_interleaved<float>(std::span<float>(output_.data() + pulled, n));
                    pulled += n;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
            pulled_.store(pulled);
        });
    }
    ~SimDriver() { finish(); }

    // Waits until the whole signal has been played.
    void finish() {
        if (thread_.joinable()) thread_.join();
    }
    void stop() { stop_.store(true); }

    const std::vector<float>& input() const { return input_; }
    const std::vector<float>& output() const { return output_; }

private:
    std::vector<float> input_;
    std::vector<float> output_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> pulled_{0};
    std::thread thread_;
};

// Lag (in samples, 0..max_lag) at which `out` best matches `in`.
inline std::size_t best_lag(const std::vector<float>& in, const std::vector<float>& out, std::size_t from,
                            std::size_t length, std::size_t max_lag) {
    double best = -1e300;
    std::size_t lag_at = 0;
    for (std::size_t lag = 0; lag <= max_lag; ++lag) {
        double sum = 0.0;
        for (std::size_t i = 0; i < length; ++i)
            sum += static_cast<double>(in[from + i]) * out[from + lag + i];
        if (sum > best) {
            best = sum;
            lag_at = lag;
        }
    }
    return lag_at;
}

// A background source whose destruction records the thread it ran on.
class TrackedSource final : public sound_library::SoundSource {
public:
    struct Log {
        std::mutex mutex;
        std::vector<std::string> threads;
        std::size_t count() {
            std::lock_guard lock(mutex);
            return threads.size();
        }
    };
    explicit TrackedSource(std::shared_ptr<Log> log) : log_(std::move(log)) {}
    ~TrackedSource() override {
        std::lock_guard lock(log_->mutex);
        log_->threads.push_back(vlmx::current_thread_name());
    }
    bool render(std::span<float> out) override {
        for (float& x : out) x = 0.01f;
        return true;
    }

private:
    std::shared_ptr<Log> log_;
};

// A 48 kHz suppressor that passes audio through and runs a hook on every
// call after its warm-up (for stalling or failing the processing thread).
class HookSuppressor final : public audio_core::suppressor::NoiseSuppressor {
public:
    explicit HookSuppressor(std::function<void(std::size_t call)> hook) : hook_(std::move(hook)) {}
    std::string_view name() const override { return "hook"; }
    std::uint32_t sample_rate() const override { return 48000; }
    std::size_t hop_size() const override { return 480; }
    std::size_t delay_samples() const override { return 0; }
    std::size_t warmup_frames() const override { return 0; }
    void set_attenuation_limit_db(float) override {}
    std::expected<void, audio_core::suppressor::SuppressorError> process(std::span<const float> in,
                                                                         std::span<float> out) override {
        hook_(calls_++);
        std::copy(in.begin(), in.end(), out.begin());
        return {};
    }

private:
    std::function<void(std::size_t)> hook_;
    std::size_t calls_ = 0;
};

}  // namespace engine_test
