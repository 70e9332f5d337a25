// A mono 48 kHz 32-bit float WAV file (the WAVE_FORMAT_EXTENSIBLE form with
// its fixed 68-byte header) written through an 8 KiB buffer over a sink.
// The sizes in the header are rewritten by refresh_header() and finalise().
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "audio_recorder/sink.hpp"

namespace audio_recorder {

inline constexpr std::size_t kWavHeaderBytes = 68;
inline constexpr std::size_t kWriteBufferBytes = 8192;
inline constexpr std::uint32_t kSampleRate = 48000;

// The header for `data_bytes` bytes of samples.
std::array<std::byte, kWavHeaderBytes> wav_header(std::uint32_t data_bytes);

class WavWriter {
public:
    // Puts the header into the buffer; fails only when the sink does.
    static std::expected<WavWriter, std::string> create(std::unique_ptr<Sink> sink);

    // Appends one sample. A file whose sizes would no longer fit the
    // header's 32-bit fields (4 GiB) takes no more samples.
    std::expected<void, std::string> write_sample(float sample) { return write_samples({&sample, 1}); }
    // Appends the samples in order; on a failure, those before it stay written.
    std::expected<void, std::string> write_samples(std::span<const float> samples);

    // Writes the buffer out and rewrites both sizes in the header.
    std::expected<void, std::string> refresh_header();
    // The same, for the last time.
    std::expected<void, std::string> finalise() { return refresh_header(); }

    std::uint64_t samples() const { return data_bytes_ / 4; }

private:
    explicit WavWriter(std::unique_ptr<Sink> sink);
    std::expected<void, std::string> put(std::span<const std::byte> bytes);
    std::expected<void, std::string> flush();

    std::unique_ptr<Sink> sink_;
    std::unique_ptr<std::byte[]> buffer_;
    std::size_t buffered_ = 0;
    std::uint64_t data_bytes_ = 0;
};

}  // namespace audio_recorder
