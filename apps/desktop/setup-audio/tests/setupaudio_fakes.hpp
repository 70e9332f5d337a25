// Stand-ins for the setup guide's audio service: events kept in order with
// the sink's pushes between them, sources that run fast or stay silent, and
// a chain without noise removal that builds in no time.
#pragma once
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "session/build.hpp"
#include "setup_audio/setupaudio.hpp"

namespace shell_testing {

struct SilenceRun {
    int hops = 0;
};
using Logged =
    std::variant<setupaudio::LevelEvent, setupaudio::RecordEvent, setupaudio::PlaybackEvent, SilenceRun>;

class EventLog final : public setupaudio::SetupEvents {
public:
    void level(const setupaudio::LevelEvent& e) override { add(e); }
    void record(const setupaudio::RecordEvent& e) override { add(e); }
    void playback(const setupaudio::PlaybackEvent& e) override { add(e); }
    // Consecutive silent hops pushed to a sink count as one entry.
    void silent_hop() {
        std::lock_guard lock(mutex_);
        if (entries_.empty() || !std::holds_alternative<SilenceRun>(entries_.back()))
            entries_.emplace_back(SilenceRun{});
        ++std::get<SilenceRun>(entries_.back()).hops;
    }

    template <typename T>
    std::vector<T> all() const {
        std::lock_guard lock(mutex_);
        std::vector<T> out;
        for (const auto& e : entries_)
            if (const T* v = std::get_if<T>(&e)) out.push_back(*v);
        return out;
    }
    std::vector<Logged> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    // Waits until `done` holds over the entries (at most `limit`).
    template <typename Pred>
    bool wait_for(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return done(entries_); });
    }
    void clear() {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }

private:
    template <typename T>
    void add(const T& e) {
        {
            std::lock_guard lock(mutex_);
            entries_.emplace_back(e);
        }
        changed_.notify_all();
    }
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Logged> entries_;
};

// A loud 440 Hz tone, one hop a millisecond, or nothing at all when silent.
class FastSource final : public setupaudio::FrameSource {
public:
    explicit FastSource(bool silent) : silent_(silent) {}
    bool next_frame(std::span<float> frame) override {
        if (silent_) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (float& s : frame) s = 0.5f * std::sin(static_cast<float>(n_++) * 0.0576f);
        return true;
    }

private:
    bool silent_;
    std::uint64_t n_ = 0;
};

// Takes hops at once and notes the silent ones in the log.
class LoggingSink final : public setupaudio::FrameSink {
public:
    LoggingSink(std::shared_ptr<EventLog> log, int fail_after) : log_(std::move(log)), left_(fail_after) {}
    void push_frame(std::span<const float> frame) override {
        --left_;
        bool silent = true;
        for (float s : frame) silent = silent && s == 0.0f;
        if (silent) log_->silent_hop();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    void drain() override {}
    // A device that goes away after a number of hops (none when negative).
    std::optional<std::string> failure() const override {
        if (left_ >= 0) return std::nullopt;
        return std::string("The playback device stopped working.");
    }

private:
    std::shared_ptr<EventLog> log_;
    int left_;
};

class FakeIo final : public setupaudio::SetupIo {
public:
    explicit FakeIo(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}
    std::expected<std::unique_ptr<setupaudio::FrameSource>, std::string> open_input(
        const std::optional<std::string>& id, std::size_t) override {
        if (id && *id == "missing") return std::unexpected(std::string("no such microphone"));
        return std::make_unique<FastSource>(silent_mic.load());
    }
    std::expected<std::unique_ptr<setupaudio::FrameSink>, std::string> open_output(
        const std::optional<std::string>&, std::size_t) override {
        return std::make_unique<LoggingSink>(log_, sink_fails_after.load());
    }
    std::expected<std::unique_ptr<setupaudio::FrameSource>, std::string> open_virtual_mic(
        std::size_t) override {
        return std::make_unique<FastSource>(silent_mic.load());
    }
    std::atomic<bool> silent_mic{false};
    std::atomic<int> sink_fails_after{1'000'000'000};

private:
    std::shared_ptr<EventLog> log_;
};

inline setupaudio::PipelineBuilder plain_chain() {
    return [](const session::settings::Settings& settings)
               -> std::expected<audio_core::pipeline::Pipeline, std::string> {
        auto built = session::build::build_pipeline_with_suppressor(settings, nullptr);
        if (!built) return std::unexpected(built.error().message());
        return std::move(*built);
    };
}

}  // namespace shell_testing
