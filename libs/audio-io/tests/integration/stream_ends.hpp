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

struct CaptureEnd {
    std::shared_ptr<stats::StreamStats> stats = std::make_shared<stats::StreamStats>();
    std::pair<ring::Producer, ring::Consumer> ring;
    capture::CaptureStream stream;
};

inline CaptureEnd open_capture(const device::AudioDevice& d, std::size_t ring_samples,
                               BufferRequest buffer = BufferRequest::default_size()) {
    auto stats = std::make_shared<stats::StreamStats>();
    auto ends = ring::make_ring(ring_samples);
    const auto format = *d.info.default_format;
    capture::CaptureSink sink(ends.first, stats, format.channels);
    auto stream = capture::open_capture_stream(d, std::move(sink), stats, buffer, format);
    if (!stream) throw std::runtime_error(stream.error().message());
    return {stats, std::move(ends), std::move(*stream)};
}

struct PlaybackEnd {
    std::shared_ptr<stats::StreamStats> stats;
    std::pair<ring::Producer, ring::Consumer> ring;
    playback::PlaybackStream stream;
};

inline PlaybackEnd open_playback(const device::AudioDevice& d, std::size_t ring_samples,
                                 BufferRequest buffer = BufferRequest::default_size()) {
    auto stats = std::make_shared<stats::StreamStats>();
    auto ends = ring::make_ring(ring_samples);
    const auto format = *d.info.default_format;
    playback::PlaybackSource source(ends.second, stats, format.channels);
    auto stream = playback::open_playback_stream(d, std::move(source), stats, buffer, format);
    if (!stream) throw std::runtime_error(stream.error().message());
    return {stats, std::move(ends), std::move(*stream)};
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
