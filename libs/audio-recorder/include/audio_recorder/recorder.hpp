// Records the processing thread's input and output into WAV files without
// ever blocking it. Recorder (control side) creates the files and the writer
// thread "audio-recorder"; RecordTap (real-time side) is handed to the
// processing thread, which pushes one hop of each signal per hop; finish()
// stops the writer and reports what was written.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include "audio_recorder/error.hpp"
#include "audio_recorder/sink.hpp"

namespace vlmx {
template <typename T>
class SpscRing;
}

namespace audio_recorder {

// At least one of the two tracks.
struct RecordRequest {
    std::optional<std::filesystem::path> original;
    std::optional<std::filesystem::path> processed;
};

struct RecordingSummary {
    std::optional<std::filesystem::path> original;
    std::optional<std::filesystem::path> processed;
    std::uint64_t written_original = 0;
    std::uint64_t written_processed = 0;
    std::uint64_t dropped = 0;
    double duration_sec = 0.0;
    std::optional<std::string> error;
};

struct Shared;
using SampleRing = vlmx::SpscRing<float>;

// The processing thread's end. push() never blocks, locks or allocates;
// the tap must be released off the real-time thread.
class RecordTap {
public:
    RecordTap(std::shared_ptr<Shared> shared, std::shared_ptr<SampleRing> original,
              std::shared_ptr<SampleRing> processed);
    ~RecordTap();
    RecordTap(RecordTap&&) noexcept;
    RecordTap& operator=(RecordTap&&) noexcept;

    // Queues one hop of both tracks, or neither: false when the recording
    // has failed or stopped, or a ring lacks room (the hop counts as dropped).
    bool push(std::span<const float> original, std::span<const float> processed) noexcept;

    // Samples this recording could not queue so far.
    std::uint64_t dropped() const noexcept;

private:
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<SampleRing> original_;
    std::shared_ptr<SampleRing> processed_;
};

// Control side; any one thread. Dropping an unfinished recorder finishes it.
class Recorder {
public:
    static std::expected<std::pair<Recorder, RecordTap>, RecorderError> start_with_options(
        RecordRequest request, std::size_t ring_capacity);

    // The same over sinks the caller made (one for each path given); files
    // named in `request` are removed when the start fails.
    static std::expected<std::pair<Recorder, RecordTap>, RecorderError> start_with_sinks(
        RecordRequest request, std::unique_ptr<Sink> original, std::unique_ptr<Sink> processed,
        std::size_t ring_capacity);

    Recorder(Recorder&&) noexcept;
    Recorder& operator=(Recorder&&) noexcept;
    ~Recorder();

    // Stops the writer after it has written what was queued, finalises the
    // files and reports. A file that holds no sample on disk (nothing
    // recorded, or not even its header written) is removed and left out of
    // the summary.
    // A second call reports the same counts again.
    RecordingSummary finish();

    // The first write error once the writer has hit one (a full disk):
    // from then on nothing more is recorded. Any thread.
    std::optional<std::string> failure() const;

private:
    Recorder(RecordRequest paths, std::shared_ptr<Shared> shared, std::thread writer);

    RecordRequest paths_;
    std::shared_ptr<Shared> shared_;
    std::optional<std::thread> writer_;
};

}  // namespace audio_recorder
