// Stream ends for the integration tests: a capture or playback stream on a
// listed device in its default format, with the ring its callbacks use.
#pragma once
#include <cmath>
#include <memory>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "audio_io/capture.hpp"
#include "audio_io/device.hpp"
#include "audio_io/playback.hpp"
#include "audio_io/ring.hpp"
#include "audio_io/stats.hpp"

namespace audio_io::test_support {

// A stream of either direction with its statistics and ring.
template <typename Stream>
struct StreamEnd {
    std::shared_ptr<stats::StreamStats> stats;
    std::pair<ring::Producer, ring::Consumer> ring;
    Stream stream;
};
using CaptureEnd = StreamEnd<capture::CaptureStream>;
using PlaybackEnd = StreamEnd<playback::PlaybackStream>;

// `open(device, ends, stats, format)` opens the stream on the ring's ends.
template <typename Stream, typename Open>
StreamEnd<Stream> open_end(const device::AudioDevice& d, std::size_t ring_samples, Open open) {
    auto stats = std::make_shared<stats::StreamStats>();
    auto ends = ring::make_ring(ring_samples);
    auto stream = open(ends, stats, *d.info.default_format);
    if (!stream) throw std::runtime_error(stream.error().message());
    return {stats, std::move(ends), std::move(*stream)};
}

inline CaptureEnd open_capture(const device::AudioDevice& d, std::size_t ring_samples,
                               BufferRequest buffer = BufferRequest::default_size()) {
    return open_end<capture::CaptureStream>(
        d, ring_samples, [&](auto& ends, auto& stats, const auto& format) {
            return capture::open_capture_stream(d, capture::CaptureSink(ends.first, stats, format.channels),
                                                stats, buffer, format);
        });
}

inline PlaybackEnd open_playback(const device::AudioDevice& d, std::size_t ring_samples,
                                 BufferRequest buffer = BufferRequest::default_size()) {
    return open_end<playback::PlaybackStream>(
        d, ring_samples, [&](auto& ends, auto& stats, const auto& format) {
            return playback::open_playback_stream(
                d, playback::PlaybackSource(ends.second, stats, format.channels), stats, buffer, format);
        });
}

// Frequency from the mean period between rising zero crossings, and RMS level.
inline std::pair<double, double> analyse(std::span<const float> x, double rate) {
    std::vector<double> crossings;
    for (std::size_t i = 1; i < x.size(); ++i) {
        if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
            crossings.push_back(static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]));
        }
    }
    double energy = 0;
    for (float v : x) energy += static_cast<double>(v) * v;
    if (crossings.size() < 2) return {0.0, std::sqrt(energy / static_cast<double>(x.size()))};
    const double period = (crossings.back() - crossings.front()) / static_cast<double>(crossings.size() - 1);
    return {rate / period, std::sqrt(energy / static_cast<double>(x.size()))};
}

}  // namespace audio_io::test_support
