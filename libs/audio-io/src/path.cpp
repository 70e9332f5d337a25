/*
 * Joins a device stream and a rate converter through a ring, for input and for output. The build
 * functions make the ring, the shared statistics and the two ends: one end goes into the sink or
 * source that the device stream drives, the other into the converter. The open functions ask the
 * device for its default format, build such a path for it, move the device end into a new stream
 * and return the stream with the converter. Any failure on the way is returned and drops what was
 * built so far.
 */
#include "audio_io/path.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include <vlmx/log.hpp>

#include "audio_io/ring.hpp"
#include "audio_io/stats.hpp"

namespace audio_io {

// At 48000 Hz, 100 ms gives 4800 samples. A zero, negative or NaN length still gives a ring of 1,
// and a huge one is capped before the cast, which would otherwise be undefined.
std::size_t ring_samples(std::uint32_t rate, float ring_ms) {
    // Written so that NaN counts as 0.
    const double ms = ring_ms > 0.0f ? static_cast<double>(ring_ms) : 0.0;
    const double samples = std::round(static_cast<double>(rate) * ms / 1000.0);
    if (samples >= static_cast<double>(std::numeric_limits<std::size_t>::max())) {
        return std::numeric_limits<std::size_t>::max();
    }
    return std::max<std::size_t>(1, static_cast<std::size_t>(samples));
}

std::expected<InputPath, AudioIoError> build_input_path(std::uint32_t rate, std::uint16_t channels,
                                                        const InputConfig& config) {
    auto stats = std::make_shared<stats::StreamStats>();
    auto [producer, consumer] = ring::make_ring(ring_samples(rate, config.ring_ms));
    // Read here because the consumer is moved into the converter next.
    const std::size_t capacity = consumer.capacity();
    auto converter =
        input_converter::InputConverter::create(std::move(consumer), rate, config.frame_size, stats);
    if (!converter) return std::unexpected(std::move(converter.error()));
    stats->ring_capacity.store(capacity, std::memory_order_relaxed);
    return InputPath{capture::CaptureSink(std::move(producer), stats, channels), std::move(*converter)};
}

std::expected<OutputPath, AudioIoError> build_output_path(std::uint32_t rate, std::uint16_t channels,
                                                          const OutputConfig& config) {
    auto stats = std::make_shared<stats::StreamStats>();
    auto [producer, consumer] = ring::make_ring(ring_samples(rate, config.ring_ms));
    const std::size_t capacity = producer.capacity();
    // create() also writes the initial silence, so the ring holds its target fill before any
    // stream can read from it.
    auto converter = output_converter::OutputConverter::create(std::move(producer), rate, config.frame_size,
                                                               config.drift, stats, config.target_fill_ms);
    if (!converter) return std::unexpected(std::move(converter.error()));
    stats->ring_capacity.store(capacity, std::memory_order_relaxed);
    return OutputPath{playback::PlaybackSource(std::move(consumer), stats, channels), std::move(*converter)};
}

namespace {

// On PipeWire a stream sets the graph's quantum rather than a buffer of its
// own: it asks for one hop per cycle.
template <typename Config>
BufferRequest device_buffer(const device::AudioDevice& device, const Config& config) {
    // A frame size of 0 gives no hop to ask for, so the configured buffer request is used.
    if (!device.on_pipewire() || config.frame_size == 0) return config.buffer;
    return BufferRequest::fixed(static_cast<std::uint32_t>(config.frame_size));
}

}  // namespace

std::expected<OpenedInput, AudioIoError> open_input(const device::AudioDevice& device,
                                                    const InputConfig& config) {
    // Comes first because the ring is sized from the device's rate and the sink needs its channel
    // count.
    auto format = device::query_default_format(device);
    if (!format) return std::unexpected(std::move(format.error()));
    auto path = build_input_path(format->sample_rate, format->channels, config);
    if (!path) return std::unexpected(std::move(path.error()));
    // Fetched before the sink is moved away. The stream, the sink and the converter thus share one
    // set of counters.
    auto stats = path->sink.stats();
    // The server gathers one buffer before it hands data over. A fragment of a
    // whole hop was tried: the hops then arrive in bursts, which cost the
    // output about 4.5 ms of latency and 45 times the underrun samples in a
    // ten-minute run, for nothing the processing thread needs.
    auto stream = capture::open_capture_stream(device, std::move(path->sink), stats,
                                               device_buffer(device, config), *format);
    if (!stream) return std::unexpected(std::move(stream.error()));
    const StreamInfo& info = stream->info();
    vlmx::log::info("audio_io", "opened input {} ({} Hz, {} ch, {}, bypass={})", device.info.name,
                    info.sample_rate, info.channels, device::sample_format_text(info.sample_format),
                    path->converter.bypass());
    // Only the sink was moved out of path above, so the converter in it is still whole.
    return OpenedInput{std::move(*stream), std::move(path->converter)};
}

// Mirrors open_input with the ring turned round: the stream takes the reading end, and the caller
// keeps the converter that writes.
std::expected<OpenedOutput, AudioIoError> open_output(const device::AudioDevice& device,
                                                      const OutputConfig& config) {
    auto format = device::query_default_format(device);
    if (!format) return std::unexpected(std::move(format.error()));
    // A ring too small for the target fill is refused here, before a stream is opened.
    auto path = build_output_path(format->sample_rate, format->channels, config);
    if (!path) return std::unexpected(std::move(path.error()));
    // As for the input, taken before the source moves into the stream.
    auto stats = path->source.stats();
    auto stream = playback::open_playback_stream(device, std::move(path->source), stats,
                                                 device_buffer(device, config), *format);
    if (!stream) return std::unexpected(std::move(stream.error()));
    const StreamInfo& info = stream->info();
    vlmx::log::info("audio_io", "opened output {} ({} Hz, {} ch, {}), target fill {} ms", device.info.name,
                    info.sample_rate, info.channels, device::sample_format_text(info.sample_format),
                    config.target_fill_ms);
    return OpenedOutput{std::move(*stream), std::move(path->converter)};
}

}  // namespace audio_io
