// The engine's latency as a call application hears it: clicks are played
// into the sink whose monitor is remapped as the microphone, and found both
// in a recording of that sink's monitor (what the microphone hears) and in a
// recording of the `vellumix` output's monitor (what a call application
// hears). Both recordings are streams of one libpulse context, and each
// received sample is put on the sound server's clock with the stream's timing
// info, so the difference between a click's two arrival times is the latency
// from the microphone to the virtual microphone, whatever the recorders' own
// buffering. The engine runs in the "Original" mode, which passes a click
// untouched; its buffering is the same as in every other mode.
// Runs on a private PulseAudio server, or with VLMX_TEST_SOUND_SERVER=pipewire
// on a private PipeWire stack (the audio host follows VLMX_AUDIO_HOST).
// Prints the measured latency (median, spread) beside the engine's reported
// latency, and one JSON line.
//
//   click_latency [clicks]   (default 30, at least 20; one every 500 ms)
#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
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
#include "noise_suppression/rnnoise.hpp"

namespace {

constexpr const char* kUsage = "usage: click_latency [clicks]   (20 to 600, default 30)";
constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kClickPeriodFrames = kRate / 2;
constexpr std::size_t kClickFrames = 48;  // 1 ms
constexpr double kLeadInSeconds = 2.0;    // the engine settles before the first click

// A mono float recording of one source, each sample placed on the server's
// clock (microseconds of pa_rtclock_now) through the stream's timing info.
class TimedRecording {
public:
    TimedRecording(pa_context* context, const char* source) {
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 1};
        stream_ = pa_stream_new(context, source, &spec, nullptr);
        pa_stream_set_read_callback(stream_, &TimedRecording::on_read, this);
        const std::uint32_t ten_ms = static_cast<std::uint32_t>(kRate / 100 * sizeof(float));
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.fragsize = ten_ms;
        pa_stream_connect_record(
            stream_, source, &attr,
            static_cast<pa_stream_flags_t>(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE |
                                           PA_STREAM_ADJUST_LATENCY));
    }
    ~TimedRecording() {
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
    }
    TimedRecording(const TimedRecording&) = delete;
    TimedRecording& operator=(const TimedRecording&) = delete;

    // The server time of the recording's first sample: the median over every
    // read of (now − stream time of the sample being captured now − the
    // samples received before that read), which spreads only by the timing
    // info's own error.
    std::optional<double> origin_us() const {
        std::vector<double> origins;
        {
            std::lock_guard lock(mutex_);
            origins = origins_;
        }
        if (origins.empty()) return std::nullopt;
        std::nth_element(origins.begin(), origins.begin() + origins.size() / 2, origins.end());
        return origins[origins.size() / 2];
    }
    std::vector<float> samples() const {
        std::lock_guard lock(mutex_);
        return samples_;
    }
    std::uint64_t holes() const {
        std::lock_guard lock(mutex_);
        return holes_;
    }

private:
    static void on_read(pa_stream* stream, std::size_t, void* self_ptr) {
        auto& self = *static_cast<TimedRecording*>(self_ptr);
        const void* data = nullptr;
        std::size_t bytes = 0;
        while (pa_stream_readable_size(stream) > 0 && pa_stream_peek(stream, &data, &bytes) == 0) {
            if (bytes == 0) break;
            std::lock_guard lock(self.mutex_);
            const std::size_t frames = bytes / sizeof(float);
            if (data == nullptr) {
                ++self.holes_;
                self.samples_.insert(self.samples_.end(), frames, 0.0f);
            } else {
                const auto* f = static_cast<const float*>(data);
                self.samples_.insert(self.samples_.end(), f, f + frames);
            }
            pa_stream_drop(stream);
        }
        pa_usec_t stream_us = 0;
        if (pa_stream_get_time(stream, &stream_us) != 0) return;
        const double now_us = static_cast<double>(pa_rtclock_now());
        std::lock_guard lock(self.mutex_);
        // The samples received so far run up to stream time samples/kRate;
        // the sample being captured now is at stream_us.
        const double received_us = static_cast<double>(self.samples_.size()) * 1e6 / kRate;
        if (static_cast<double>(stream_us) < received_us) return;  // timing not yet valid
        self.origins_.push_back(now_us - static_cast<double>(stream_us));
    }

    pa_stream* stream_ = nullptr;
    mutable std::mutex mutex_;
    std::vector<float> samples_;
    std::vector<double> origins_;
    std::uint64_t holes_ = 0;
};

// Sample indices where a click begins: the first sample above half the
// recording's peak after at least a quarter period of quiet.
std::vector<std::size_t> onsets(const std::vector<float>& x) {
    float peak = 0.0f;
    for (float v : x) peak = std::max(peak, std::fabs(v));
    std::vector<std::size_t> found;
    if (peak < 1e-3f) return found;
    std::size_t last = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (std::fabs(x[i]) < 0.5f * peak) continue;
        if (found.empty() || i - last > kClickPeriodFrames / 4) found.push_back(i);
        last = i;
    }
    return found;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const auto at = static_cast<std::size_t>(std::lround(p * static_cast<double>(v.size() - 1)));
    return v[at];
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t clicks = 30;
    if (argc > 1) {
        const std::string_view arg(argv[1]);
        if (arg == "--help" || arg == "-h") {
            fmt::print("{}\n", kUsage);
            return 0;
        }
        std::size_t value = 0;
        const bool digits = !arg.empty() && arg.size() < 4 &&
                            std::all_of(arg.begin(), arg.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (digits) value = std::stoul(std::string(arg));
        if (!digits || value < 20 || value > 600 || argc > 2) {
            fmt::print(stderr, "click_latency: {}\n", kUsage);
            return 2;
        }
        clicks = value;
    }

    audio_io::testing::PulseServer server;
    server.load_null_sink({.name = "vellumix", .description = "Vellumix Output"});
    server.load_null_sink({.name = "feed", .description = "Feed"});
    server.load_remap_source(
        {.name = "mic", .description = "Studio Mic", .master = "feed.monitor", .channels = 1});
    server.set_default_sink("feed");

    // Silence with a 1 ms pulse every period, after the lead-in.
    const auto clicks_file = server.folder() / "clicks.raw";
    {
        const auto lead = static_cast<std::size_t>(kLeadInSeconds * kRate);
        std::vector<float> pcm(lead + (clicks + 1) * kClickPeriodFrames, 0.0f);
        for (std::size_t c = 0; c < clicks; ++c)
            std::fill_n(pcm.begin() + static_cast<std::ptrdiff_t>(lead + c * kClickPeriodFrames),
                        kClickFrames, 0.5f);
        std::ofstream(clicks_file, std::ios::binary)
            .write(reinterpret_cast<const char*>(pcm.data()),
                   static_cast<std::streamsize>(pcm.size() * sizeof(float)));
    }

    const auto host = audio_io::host::open_host(audio_io::host::AudioHost::Auto);
    const std::string host_name(host ? host->name() : "none");
    audio_core::pipeline::PipelineConfig pc;
    pc.mode = audio_core::pipeline::PipelineMode::named(audio_core::pipeline::PipelineMode::Kind::Original);
    auto pipeline = audio_core::pipeline::Pipeline::create(
        pc, std::make_unique<noise_suppression::rnnoise::RnnoiseSuppressor>(100.0f));
    if (!pipeline) {
        fmt::print(stderr, "pipeline: {}\n", pipeline.error().full_text());
        return 1;
    }
    audio_engine::config::EngineConfig config;
    config.input_device = "pulseaudio:mic";
    config.output_device = "pulseaudio:vellumix";
    auto engine = audio_engine::engine::Engine::start(std::move(*pipeline), config);
    if (!engine) {
        fmt::print(stderr, "start: {}\n", engine.error().message());
        return 1;
    }

    pa_threaded_mainloop* loop = pa_threaded_mainloop_new();
    pa_context* context = pa_context_new(pa_threaded_mainloop_get_api(loop), "click_latency");
    pa_context_connect(context, nullptr, PA_CONTEXT_NOFLAGS, nullptr);
    pa_threaded_mainloop_start(loop);
    const auto connect_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        pa_threaded_mainloop_lock(loop);
        const auto state = pa_context_get_state(context);
        pa_threaded_mainloop_unlock(loop);
        if (state == PA_CONTEXT_READY) break;
        if (!PA_CONTEXT_IS_GOOD(state) || std::chrono::steady_clock::now() > connect_deadline) {
            fmt::print(stderr, "click_latency: cannot reach the sound server\n");
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pa_threaded_mainloop_lock(loop);
    std::optional<TimedRecording> at_microphone;
    std::optional<TimedRecording> at_output;
    at_microphone.emplace(context, "feed.monitor");
    at_output.emplace(context, "vellumix.monitor");
    pa_threaded_mainloop_unlock(loop);

    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto player = server.run_async({"pacat", "--raw", "--format=float32le", "--rate=48000", "--channels=1",
                                    "--latency-msec=10", "-d", "feed", clicks_file.string()});
    std::vector<double> reported;
    const auto run_for =
        std::chrono::duration<double>(kLeadInSeconds + static_cast<double>(clicks + 2) * 0.5);
    const auto end = std::chrono::steady_clock::now() + run_for;
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        reported.push_back(engine->status().latency_ms);
    }
    (void)player.wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    pa_threaded_mainloop_lock(loop);
    const auto mic_origin = at_microphone->origin_us();
    const auto out_origin = at_output->origin_us();
    const auto mic_samples = at_microphone->samples();
    const auto out_samples = at_output->samples();
    const auto holes = at_microphone->holes() + at_output->holes();
    at_microphone.reset();
    at_output.reset();
    pa_threaded_mainloop_unlock(loop);
    pa_threaded_mainloop_stop(loop);
    pa_context_disconnect(context);
    pa_context_unref(context);
    pa_threaded_mainloop_free(loop);
    const auto summary = std::move(*engine).stop();

    if (!mic_origin || !out_origin) {
        fmt::print(stderr, "click_latency: no timing info from the recordings\n");
        return 1;
    }
    // Each microphone click paired with the first output click after it,
    // within one period.
    const auto mic_clicks = onsets(mic_samples);
    const auto out_clicks = onsets(out_samples);
    std::vector<double> measured;
    for (std::size_t m : mic_clicks) {
        const double at_mic_us = *mic_origin + static_cast<double>(m) * 1e6 / kRate;
        for (std::size_t o : out_clicks) {
            const double delay_ms = (*out_origin + static_cast<double>(o) * 1e6 / kRate - at_mic_us) / 1000.0;
            if (delay_ms < 0.0) continue;
            if (delay_ms < 500.0) measured.push_back(delay_ms);
            break;
        }
    }
    if (measured.size() < 20) {
        fmt::print(stderr, "click_latency: found {} of {} clicks through the engine ({} at the microphone)\n",
                   measured.size(), clicks, mic_clicks.size());
        return 1;
    }
    const double reported_median = percentile(reported, 0.5);
    fmt::print(
        "host {}: measured {:.1f} ms (median of {}, {:.1f}..{:.1f}, p10..p90 {:.1f}..{:.1f}), "
        "reported {:.1f} ms ({:.1f}..{:.1f})\n",
        host_name, percentile(measured, 0.5), measured.size(), percentile(measured, 0.0),
        percentile(measured, 1.0), percentile(measured, 0.1), percentile(measured, 0.9), reported_median,
        percentile(reported, 0.0), percentile(reported, 1.0));
    std::string series;
    for (double d : measured) series += fmt::format("{}{:.2f}", series.empty() ? "" : ", ", d);
    fmt::print(
        "{{\"host\": \"{}\", \"server\": \"{}\", \"clicks\": {}, \"measured_median_ms\": {:.2f}, "
        "\"measured_min_ms\": {:.2f}, \"measured_max_ms\": {:.2f}, \"reported_median_ms\": {:.2f}, "
        "\"underrun_samples\": {}, \"recording_holes\": {}, \"measured_ms\": [{}]}}\n",
        host_name, server.pipewire() ? "pipewire" : "pulseaudio", measured.size(), percentile(measured, 0.5),
        percentile(measured, 0.0), percentile(measured, 1.0), reported_median,
        summary.status.output_underrun_samples, holes, series);
    return summary.failure ? 2 : 0;
}
