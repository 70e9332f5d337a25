// The level meter, the test recording and the clean-up of the setup guide's
// audio service.
#include "setup_audio/setupaudio.hpp"

#include <fmt/format.h>

#include <thread>

#include "audio_core/pipeline.hpp"
#include "audio_recorder/recorder.hpp"
#include "noise_suppression/deep_filter.hpp"
#include "services/run_env.hpp"
#include "session/build.hpp"
#include "setup_audio/setupaudio_level.hpp"

namespace setupaudio {

namespace {

using Clock = std::chrono::steady_clock;

// 10 ms at 48 kHz, so the five hops of one meter reading span 50 ms.
constexpr std::size_t kMeterHop = 480;
constexpr std::uint64_t kTakeSamples = 240000;  // 5 s at 48 kHz
constexpr std::uint64_t kTakeMs = 5000;
constexpr std::size_t kRecorderRing = 96000;
// The longest wait for a whole hop. Past it the meter shows an empty reading, while a take is
// given up as failed.
constexpr auto kSilenceLimit = std::chrono::seconds(3);
constexpr auto kPoll = std::chrono::milliseconds(2);
constexpr std::string_view kMicStopped = "The microphone stopped delivering audio.";

// The source is opened on the worker's own thread, and the report carries success or the error
// text back to start_worker, which is waiting for it. Each path must report before it returns or
// starts its loop.
void meter_body(const std::shared_ptr<SetupIo>& io, const std::shared_ptr<SetupEvents>& events,
                const std::optional<std::string>& input, const StopFlag& stop, const Report& report) {
    auto source = io->open_input(input, kMeterHop);
    if (!source) {
        report(std::unexpected(source.error()));
        return;
    }
    report({});
    std::vector<float> hop(kMeterHop);
    LevelMeter meter;
    // Counted from the opening, so a device that never delivers a first hop is noticed too.
    auto last = Clock::now();
    while (!stop_requested(stop)) {
        if ((*source)->next_frame(hop)) {
            last = Clock::now();
            if (auto reading = meter.add(hop)) events->level(*reading);
        } else if (Clock::now() - last > kSilenceLimit) {
            // A silent device does not end the meter. A default reading goes out, and the
            // restarted timer repeats it about every three seconds until sound comes back or a
            // stop is asked for.
            events->level(LevelEvent{});
            last = Clock::now();
        } else {
            // next_frame does not wait, so this pause keeps the loop from spinning. It is skipped
            // while hops are ready, which lets a backlog drain quickly.
            std::this_thread::sleep_for(kPoll);
        }
    }
}

// Held by value or shared ownership, because a thread that reports too late is left running and
// must not depend on the service object or the caller's arguments.
struct RecordJob {
    std::shared_ptr<SetupIo> io;
    std::shared_ptr<SetupEvents> events;
    PipelineBuilder build;
    std::optional<std::string> input;
    session::settings::Settings settings;
    std::filesystem::path original;
    std::filesystem::path cleaned;
};

// The chain is built first, then the microphone opened, then the recorder started, so a model or
// device that fails leaves no recording begun. Only after all three does the start count as
// opened.
void record_body(const RecordJob& job, const StopFlag& stop, const Report& report) {
    auto pipeline = job.build(job.settings);
    if (!pipeline) {
        report(std::unexpected(fmt::format("Could not load the noise model: {}", pipeline.error())));
        return;
    }
    // The chain sets the hop size, and the source, the buffers and the take's length all follow
    // it.
    const std::size_t h = pipeline->hop();
    auto source = job.io->open_input(job.input, h);
    if (!source) {
        report(std::unexpected(source.error()));
        return;
    }
    auto started = audio_recorder::Recorder::start_with_options(
        audio_recorder::RecordRequest{job.original, job.cleaned}, kRecorderRing);
    if (!started) {
        report(std::unexpected(fmt::format("Could not start the recording: {}", started.error().message())));
        return;
    }
    auto& [recorder, tap_value] = *started;
    // Held in an optional so that it can be destroyed before the recorder is finished.
    std::optional<audio_recorder::RecordTap> tap(std::move(tap_value));
    report({});

    job.events->record(RecordEvent{RecordPhase::Recording, 0, kTakeMs, std::nullopt});
    // The take is counted in whole hops, rounded down: a hop of 480 gives 240000 / 480 = 500 hops.
    const std::uint64_t target = kTakeSamples / h;
    std::vector<float> mic(h), cleaned(h);
    // The chain wants a reference signal beside the microphone. Nothing is played during a take
    // and take_settings turns echo cancellation off, so it gets zeros.
    const std::vector<float> silence(h, 0.0f);
    LevelMeter meter;
    std::uint64_t hops = 0;
    bool stalled = false;
    auto last = Clock::now();
    // Time comes from the hops received, not from the clock, so a waiting device does not advance
    // it. At 48 kHz, 50 hops of 480 samples give 500 ms.
    const auto elapsed = [&] { return hops * h * 1000 / audio_core::pipeline::Pipeline::kSampleRate; };
    while (hops < target && !stop_requested(stop)) {
        if ((*source)->next_frame(mic)) {
            last = Clock::now();
            // Raw and cleaned samples of the same hop are pushed together, which keeps the two
            // files in step for comparison.
            pipeline->process_with_reference(mic, silence, cleaned);
            (void)tap->push(mic, cleaned);
            ++hops;
            // The level is measured on the raw microphone signal. Progress goes out with each
            // reading, so it moves every fifth hop.
            if (auto reading = meter.add(mic)) {
                job.events->level(*reading);
                job.events->record(RecordEvent{RecordPhase::Recording, elapsed(), kTakeMs, std::nullopt});
            }
        } else if (Clock::now() - last > kSilenceLimit) {
            stalled = true;
            break;
        } else {
            std::this_thread::sleep_for(kPoll);
        }
    }
    // The tap is the feeding end of the recorder and goes before finish is called; keep this
    // order.
    tap.reset();
    const auto summary = recorder.finish();
    // A requested stop sends neither Done nor Failed, even when the last hop had already arrived.
    // The recorder has been finished by then on every path out of the loop.
    if (stop_requested(stop)) return;
    if (stalled) {
        job.events->record(RecordEvent{RecordPhase::Failed, elapsed(), kTakeMs, std::string(kMicStopped)});
    } else if (summary.error) {
        job.events->record(RecordEvent{RecordPhase::Failed, elapsed(), kTakeMs, *summary.error});
    } else {
        // Gives the nominal length rather than elapsed(), which could fall slightly short when the
        // hop does not divide the take evenly.
        job.events->record(RecordEvent{RecordPhase::Done, kTakeMs, kTakeMs, std::nullopt});
    }
}

// Paths are compared as spelled, without looking at the disk, so a link to the runtime folder or a
// trailing slash makes them differ.
bool is_runtime_folder(const std::filesystem::path& root) {
    const char* runtime = run_env::value("XDG_RUNTIME_DIR");
    return runtime && *runtime && std::filesystem::path(runtime) == root;
}

// Works one after the other: the second worker's flag is raised only after the first thread has
// ended.
void stop_all(std::optional<Worker>& first, std::optional<Worker>& second) {
    if (first) first->stop();
    if (second) second->stop();
}

}  // namespace

// The settings passed at call time choose both the model and the chain, so one builder serves
// every take. Errors of either step are reduced to their text.
PipelineBuilder deep_filter_builder() {
    return [](const session::settings::Settings& settings)
               -> std::expected<audio_core::pipeline::Pipeline, std::string> {
        const bool low_latency = settings.model == session::settings::Model::LowLatency;
        auto suppressor = session::build::deepfilter_suppressor(
            settings, noise_suppression::ModelSource(noise_suppression::ModelSource::Embedded{low_latency}));
        if (!suppressor) return std::unexpected(suppressor.error().message());
        auto built = session::build::build_pipeline_with_suppressor(settings, std::move(*suppressor));
        if (!built) return std::unexpected(built.error().message());
        return std::move(*built);
    };
}

// Works on its own copy, so the caller's settings stay as they were.
session::settings::Settings take_settings(session::settings::Settings settings) {
    settings.mode = session::settings::ModeSetting::CleanVoice;
    settings.layers.clear();
    settings.echo_cancellation.enabled = false;
    return settings;
}

SetupAudio::SetupAudio(std::shared_ptr<SetupIo> io, std::shared_ptr<devices::DeviceSource> devices,
                       std::shared_ptr<SetupEvents> events, std::filesystem::path temp_root,
                       PipelineBuilder build_pipeline)
    : io_(std::move(io)),
      devices_(std::move(devices)),
      events_(std::move(events)),
      temp_root_(std::move(temp_root)),
      build_pipeline_(std::move(build_pipeline)) {}

// Does not wait: destroying a filled slot raises its flag and leaves the thread to end by itself.
// To join the threads and remove the take folder, cleanup must be called first.
SetupAudio::~SetupAudio() = default;

std::expected<void, std::string> SetupAudio::start_meter(std::optional<std::string> input) {
    // Ends an earlier meter or recorder before the new source is opened. It joins threads, so it
    // has to run without the lock.
    stop_capture();
    auto worker =
        start_worker("vlmx-setup-meter", [io = io_, events = events_, input](StopFlag stop, Report report) {
            meter_body(io, events, input, stop, report);
        });
    if (!worker) return std::unexpected(worker.error());
    // Locked only to store the worker, because start_worker may wait for the device for many
    // seconds.
    std::lock_guard lock(mutex_);
    inner_.meter = std::move(*worker);
    return {};
}

void SetupAudio::stop_meter() {
    std::optional<Worker> meter;
    {
        // The worker is taken out of its slot under the lock and joined after it. Of two callers
        // at once only one gets the worker, so no thread is joined twice, and others can use the
        // lock during the wait.
        std::lock_guard lock(mutex_);
        meter.swap(inner_.meter);
    }
    if (meter) meter->stop();
}

void SetupAudio::stop_capture() {
    std::optional<Worker> meter, recorder;
    {
        std::lock_guard lock(mutex_);
        meter.swap(inner_.meter);
        recorder.swap(inner_.recorder);
    }
    stop_all(meter, recorder);
}

void SetupAudio::stop_play() {
    std::optional<Worker> player;
    {
        std::lock_guard lock(mutex_);
        player.swap(inner_.player);
    }
    if (player) player->stop();
}

std::expected<void, std::string> SetupAudio::start_record(std::optional<std::string> input,
                                                          session::settings::Settings settings) {
    stop_capture();
    // The recorder and the player must both have ended before the takes are deleted, as one writes
    // these files and the other reads them.
    stop_play();
    delete_takes();

    std::optional<std::filesystem::path> dir;
    {
        std::lock_guard lock(mutex_);
        dir = inner_.dir;
    }
    if (!dir) {
        auto made = make_take_folder(temp_root_, is_runtime_folder(temp_root_));
        if (!made) return std::unexpected(made.error());
        std::lock_guard lock(mutex_);
        // Checked again because the lock was released while the folder was made: if another call
        // has stored one meanwhile, that one is used.
        if (!inner_.dir) inner_.dir = *made;
        dir = inner_.dir;
    }

    RecordJob job{io_,
                  events_,
                  build_pipeline_,
                  std::move(input),
                  take_settings(std::move(settings)),
                  *dir / "original.wav",
                  *dir / "cleaned.wav"};
    // Copied before the job is moved into the thread's body, since its paths are gone from here
    // afterwards.
    auto paths = std::pair{job.original, job.cleaned};
    auto worker = start_worker("vlmx-setup-record", [job = std::move(job)](StopFlag stop, Report report) {
        record_body(job, stop, report);
    });
    if (!worker) return std::unexpected(worker.error());
    std::lock_guard lock(mutex_);
    inner_.recorder = std::move(*worker);
    // Set once the recording has begun, not when it is complete. A failed start returns earlier
    // and leaves no takes.
    inner_.takes = std::move(paths);
    return {};
}

void SetupAudio::delete_takes() {
    std::optional<std::pair<std::filesystem::path, std::filesystem::path>> takes;
    {
        std::lock_guard lock(mutex_);
        // Forgotten first and removed afterwards, so takes() no longer offers paths whose files
        // are going away. The folder stays for the next take.
        takes.swap(inner_.takes);
    }
    if (!takes) return;
    std::error_code ignored;
    std::filesystem::remove(takes->first, ignored);
    std::filesystem::remove(takes->second, ignored);
}

void SetupAudio::cleanup() {
    // Threads end before files go, so nothing is still writing into the folder when it is removed.
    // A later start_record makes a new one; a second cleanup finds nothing to do.
    stop_capture();
    stop_play();
    delete_takes();
    std::optional<std::filesystem::path> dir;
    {
        std::lock_guard lock(mutex_);
        dir.swap(inner_.dir);
    }
    if (!dir) return;
    std::error_code ignored;
    std::filesystem::remove_all(*dir, ignored);
}

std::optional<std::pair<std::filesystem::path, std::filesystem::path>> SetupAudio::takes() const {
    std::lock_guard lock(mutex_);
    return inner_.takes;
}

}  // namespace setupaudio
