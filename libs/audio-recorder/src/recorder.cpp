/*
 * Connects the processing thread to the writer thread through one sample ring per track and a
 * Shared block of flags and counters. Starting a recording creates the files, puts a WAV header in
 * front of each, starts the writer and hands out the tap; a failure on the way removes what was
 * created. The tap pushes into the rings until the stop or failed flag is set. finish() sets stop,
 * wakes and joins the writer, and only then reads the counters and inspects the files.
 */
#include "audio_recorder/recorder.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include <vlmx/log.hpp>
#include <vlmx/spsc_ring.hpp>
#include <vlmx/thread_name.hpp>

#include "audio_recorder/wav_writer.hpp"
#include "cut_file.hpp"
#include "shared.hpp"
#include "writer_thread.hpp"

namespace audio_recorder {
namespace {

constexpr const char* kTarget = "audio_recorder";

// Uses the error_code overloads, so cleaning up never throws and cannot hide the error being
// reported.
void remove_created(const RecordRequest& request) {
    std::error_code ignored;
    if (request.original) std::filesystem::remove(*request.original, ignored);
    if (request.processed) std::filesystem::remove(*request.processed, ignored);
}

}  // namespace

// ---- tap ---------------------------------------------------------------------

RecordTap::RecordTap(std::shared_ptr<Shared> shared, std::shared_ptr<SampleRing> original,
                     std::shared_ptr<SampleRing> processed)
    : shared_(std::move(shared)), original_(std::move(original)), processed_(std::move(processed)) {}
RecordTap::~RecordTap() = default;
RecordTap::RecordTap(RecordTap&&) noexcept = default;
RecordTap& RecordTap::operator=(RecordTap&&) noexcept = default;

bool RecordTap::push(std::span<const float> original, std::span<const float> processed) noexcept {
    std::size_t n = 0;
    if (original_ && processed_) {
        // Both tracks must advance by the same amount to stay aligned, so the shorter span
        // decides: 480 and 470 samples queue 470 of each.
        n = std::min(original.size(), processed.size());
    } else if (original_) {
        n = original.size();
    } else if (processed_) {
        n = processed.size();
    }
    // An empty hop loses nothing, so it succeeds even after the recording has stopped.
    if (n == 0) return true;
    const bool closed =
        shared_->failed.load(std::memory_order_acquire) || shared_->stop.load(std::memory_order_acquire);
    // All or nothing: a hop that does not fit one ring goes into neither.
    if (closed || (original_ && original_->free_space() < n) ||
        (processed_ && processed_->free_space() < n)) {
        // Counts the hop once, not once for each track.
        shared_->dropped.fetch_add(n, std::memory_order_relaxed);
        return false;
    }
    // The room checked above cannot shrink before these pushes: this thread is the only producer,
    // and the writer only frees space.
    if (original_) original_->push(original.first(n));
    if (processed_) processed_->push(processed.first(n));
    return true;
}

std::uint64_t RecordTap::dropped() const noexcept { return shared_->dropped.load(std::memory_order_relaxed); }

// ---- recorder ----------------------------------------------------------------

Recorder::Recorder(RecordRequest paths, std::shared_ptr<Shared> shared, std::thread writer)
    : paths_(std::move(paths)), shared_(std::move(shared)), writer_(std::move(writer)) {}
// A moved optional stays engaged: the writer is taken explicitly, so that a
// moved-from recorder has nothing left to finish.
Recorder::Recorder(Recorder&& other) noexcept
    : paths_(std::move(other.paths_)),
      shared_(std::move(other.shared_)),
      writer_(std::exchange(other.writer_, std::nullopt)) {}
Recorder& Recorder::operator=(Recorder&& other) noexcept {
    if (this != &other) {
        // The current recording must end before its state is replaced; assigning over a thread
        // that is still joinable would terminate the program.
        if (writer_) (void)finish();
        paths_ = std::move(other.paths_);
        shared_ = std::move(other.shared_);
        writer_ = std::exchange(other.writer_, std::nullopt);
    }
    return *this;
}

Recorder::~Recorder() {
    // Already finished or moved from. In the second case shared_ is null, so finish() must not
    // run.
    if (!writer_) return;
    const auto summary = finish();
    if (summary.error) vlmx::log::warn(kTarget, "recording ended with error: {}", *summary.error);
}

std::expected<std::pair<Recorder, RecordTap>, RecorderError> Recorder::start_with_options(
    RecordRequest request, std::size_t ring_capacity) {
    // Checked before any file is created, so this failure leaves nothing behind.
    if (!request.original && !request.processed) return std::unexpected(RecorderError::NoPath{});
    std::unique_ptr<Sink> original, processed;
    if (request.original) {
        auto sink = create_file(*request.original);
        if (!sink) return std::unexpected(std::move(sink.error()));
        original = std::move(*sink);
    }
    if (request.processed) {
        auto sink = create_file(*request.processed);
        if (!sink) {
            original.reset();
            // Removes only the original track, which this call created. The processed path may be
            // a file that was there before, and that must survive.
            if (request.original) remove_created(RecordRequest{request.original, std::nullopt});
            return std::unexpected(std::move(sink.error()));
        }
        processed = std::move(*sink);
    }
    return start_with_sinks(std::move(request), std::move(original), std::move(processed), ring_capacity);
}

std::expected<std::pair<Recorder, RecordTap>, RecorderError> Recorder::start_with_sinks(
    RecordRequest request, std::unique_ptr<Sink> original, std::unique_ptr<Sink> processed,
    std::size_t ring_capacity) {
    if (!request.original && !request.processed) return std::unexpected(RecorderError::NoPath{});
    auto shared = std::make_shared<Shared>();
    // A request for zero still gives a ring with room for one sample.
    const std::size_t capacity = std::max<std::size_t>(ring_capacity, 1);

    WriterTracks tracks;
    std::shared_ptr<SampleRing> original_ring, processed_ring;
    // The ring is shared by the track and the tap. The counter pointer leads into *shared, which
    // the writer's closure keeps alive.
    auto make_track = [&](const std::filesystem::path& path, std::unique_ptr<Sink> sink,
                          std::atomic<std::uint64_t>& written, std::shared_ptr<SampleRing>& ring,
                          std::optional<Track>& track) -> std::expected<void, RecorderError> {
        auto writer = WavWriter::create(std::move(sink));
        if (!writer) return std::unexpected(RecorderError::Header{path, std::move(writer.error())});
        ring = std::make_shared<SampleRing>(capacity);
        track.emplace(Track{std::move(*writer), ring, &written});
        return {};
    };
    auto fail = [&](RecorderError error) {
        tracks = {};  // closes the files before they are removed
        remove_created(request);
        return std::unexpected(std::move(error));
    };
    if (request.original) {
        if (auto ok = make_track(*request.original, std::move(original), shared->written_original,
                                 original_ring, tracks.original);
            !ok)
            return fail(std::move(ok.error()));
    }
    if (request.processed) {
        if (auto ok = make_track(*request.processed, std::move(processed), shared->written_processed,
                                 processed_ring, tracks.processed);
            !ok)
            return fail(std::move(ok.error()));
    }

    std::thread writer;
    try {
        // If the thread cannot start, the closure that now owns the tracks is destroyed before the
        // handler runs, so the files are closed when fail() removes them.
        writer = std::thread([shared, tracks = std::move(tracks)]() mutable {
            vlmx::set_current_thread_name("audio-recorder");
            // An exception leaving a thread function ends the program, so it is stored as the
            // recording's error instead.
            try {
                writer_main(shared, std::move(tracks));
            } catch (...) {
                shared->record_error("writer thread panicked");
            }
        });
    } catch (const std::system_error& e) {
        return fail(RecorderError::Spawn{e.code().message()});
    }
    // Copies shared, because the next line moves it into the recorder.
    RecordTap tap(shared, std::move(original_ring), std::move(processed_ring));
    return std::pair{Recorder(std::move(request), std::move(shared), std::move(writer)), std::move(tap)};
}

std::optional<std::string> Recorder::failure() const {
    if (!shared_ || !shared_->failed.load(std::memory_order_acquire)) return std::nullopt;
    return shared_->error();
}

RecordingSummary Recorder::finish() {
    if (writer_) {
        // Stop is set before the wake-up, so that a parked writer finds it when it looks again. A
        // second call skips this block.
        shared_->stop.store(true, std::memory_order_release);
        shared_->unpark();
        writer_->join();
        writer_.reset();
    }
    RecordingSummary s;
    s.original = paths_.original;
    s.processed = paths_.processed;
    // Relaxed loads are enough: join() already makes the writer's last updates visible here.
    s.written_original = shared_->written_original.load(std::memory_order_relaxed);
    s.written_processed = shared_->written_processed.load(std::memory_order_relaxed);
    // A take that a write error cut short keeps what reached the disk, with
    // a header that says so. A file without a sample, or without even its
    // whole header (a disk full from the start), is no recording: it would
    // only be listed as one.
    const bool cut = shared_->failed.load(std::memory_order_acquire);
    // The pairs point into the summary, so the loop corrects paths and counts in place while
    // paths_ stays unchanged.
    for (auto [path, written] :
         {std::pair{&s.original, &s.written_original}, std::pair{&s.processed, &s.written_processed}}) {
        if (!*path) continue;
        if (cut && *written > 0) {
            // The count found on disk replaces the writer's count, so that the summary agrees with
            // the file.
            auto settled = settle_cut_file(**path);
            if (settled) {
                *written = *settled;
            } else {
                vlmx::log::warn(kTarget, "cannot settle the header of {}: {}", (*path)->string(),
                                settled.error());
            }
        }
        std::error_code ec;
        const auto size = std::filesystem::file_size(**path, ec);
        // Keeps a file only if samples were counted and it is longer than its 68-byte header; a
        // size that cannot be read counts as no recording.
        if (*written > 0 && !ec && size > kWavHeaderBytes) continue;
        std::filesystem::remove(**path, ec);
        path->reset();
    }
    s.dropped = shared_->dropped.load(std::memory_order_relaxed);
    // The longer track decides: 144000 samples give 3.0 seconds.
    s.duration_sec = static_cast<double>(std::max(s.written_original, s.written_processed)) / kSampleRate;
    s.error = shared_->error();
    return s;
}

}  // namespace audio_recorder
