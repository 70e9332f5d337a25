// The native side of the setup guide's sound checks: a level meter on a
// microphone, a five-second test take recorded twice at once (raw as
// "original.wav", cleaned by the processing chain as "cleaned.wav"), playback
// of the takes, and a check that the virtual microphone carries sound. It
// works beside the audio engine, never through it. One per process; every
// operation may be called from several threads at once.
//
// One mutex guards the slots of the three workers and the take paths; it is
// never held while a thread is joined, a folder is made or a file removed.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio_core/pipeline.hpp"
#include "controller/devices/source.hpp"
#include "records/setupaudio_records.hpp"
#include "session/settings.hpp"
#include "setup_audio/setupaudio_io.hpp"
#include "setup_audio/setupaudio_worker.hpp"

namespace setupaudio {

using PipelineBuilder = std::function<std::expected<audio_core::pipeline::Pipeline, std::string>(
    const session::settings::Settings&)>;

// The take's chain: noise removal with the embedded deep-filtering model the
// settings' `model` names.
PipelineBuilder deep_filter_builder();

// The settings a take is cleaned with: noise removal only, no background,
// no echo cancellation; everything else as given.
session::settings::Settings take_settings(session::settings::Settings settings);

// The product's own output, the virtual pair's members, and loopback drivers
// by name: devices whose sound nobody would hear.
bool is_virtual_output(std::string_view id, std::string_view name);

// The folder take folders go in: the user's runtime folder ($XDG_RUNTIME_DIR
// when it is an absolute folder), else the system's temporary folder.
std::filesystem::path take_root();

// Makes a new take folder "vlmx-setup-{pid}-{…}" in `root`, mode 0700, never
// one that exists already: named by the clock's nanoseconds in the runtime
// folder (retried on a clash), made by mkdtemp elsewhere.
std::expected<std::filesystem::path, std::string> make_take_folder(const std::filesystem::path& root,
                                                                   bool runtime_folder);

// Removes take folders in `folder` at least `max_age` old (by modification
// time; one in the future counts as new). Only real folders owned by this
// user count; links are never followed. Answers how many were removed.
std::size_t sweep_stale(const std::filesystem::path& folder, std::chrono::seconds max_age);

class SetupAudio {
public:
    SetupAudio(std::shared_ptr<SetupIo> io, std::shared_ptr<devices::DeviceSource> devices,
               std::shared_ptr<SetupEvents> events, std::filesystem::path temp_root,
               PipelineBuilder build_pipeline = deep_filter_builder());
    ~SetupAudio();
    SetupAudio(const SetupAudio&) = delete;
    SetupAudio& operator=(const SetupAudio&) = delete;

    std::expected<void, std::string> start_meter(std::optional<std::string> input);
    void stop_meter();
    std::expected<void, std::string> start_record(std::optional<std::string> input,
                                                  session::settings::Settings settings);
    // Meter, then recorder.
    void stop_capture();
    void delete_takes();
    // Ends every worker, deletes the takes and removes the take folder.
    void cleanup();

    std::expected<void, std::string> play(std::vector<Track> tracks, std::optional<std::string> output);
    void stop_play();
    std::expected<void, std::string> check_playback_device(const std::optional<std::string>& output);
    // Listens on the virtual microphone for `duration_ms` (clamped to
    // 1000..2000) on the calling thread.
    std::expected<VerifyResult, std::string> verify_virtual_mic(std::uint64_t duration_ms);

    // The files of the latest take, while there is one.
    std::optional<std::pair<std::filesystem::path, std::filesystem::path>> takes() const;

private:
    struct Inner {
        std::optional<std::filesystem::path> dir;
        std::optional<std::pair<std::filesystem::path, std::filesystem::path>> takes;
        std::optional<Worker> meter;
        std::optional<Worker> recorder;
        std::optional<Worker> player;
    };

    const std::shared_ptr<SetupIo> io_;
    const std::shared_ptr<devices::DeviceSource> devices_;
    const std::shared_ptr<SetupEvents> events_;
    const std::filesystem::path temp_root_;
    const PipelineBuilder build_pipeline_;
    mutable std::mutex mutex_;
    Inner inner_;
};

}  // namespace setupaudio
