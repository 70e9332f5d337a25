// The writer thread's body: drains each track's ring into its WAV file
// every 10 ms, refreshes the headers once a second and finalises the files
// once the recording stops.
#pragma once
#include <memory>
#include <optional>
#include <vector>

#include <vlmx/spsc_ring.hpp>

#include "audio_recorder/wav_writer.hpp"
#include "shared.hpp"

namespace audio_recorder {

struct Track {
    WavWriter writer;
    std::shared_ptr<vlmx::SpscRing<float>> ring;
    std::atomic<std::uint64_t>* written;  // the track's counter in Shared
};

struct WriterTracks {
    std::optional<Track> original;
    std::optional<Track> processed;
};

void writer_main(std::shared_ptr<Shared> shared, WriterTracks tracks);

}  // namespace audio_recorder
