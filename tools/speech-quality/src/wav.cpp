/*
 * Reads mono audio through libsndfile and writes float WAV files by hand, byte by byte. The writer
 * puts out a fixed 44-byte header followed by the samples, using put_u32() and put_u16() for the
 * little-endian order that WAV requires on any host.
 */
#include "speech_quality/wav.hpp"

#include <cstring>
#include <fstream>

#include <fmt/format.h>
#include <sndfile.h>

namespace speech_quality {

std::expected<Audio, std::string> read_wav(const std::filesystem::path& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    // There is no handle to ask after a failed open, so the error text is fetched with a null one.
    if (file == nullptr)
        return std::unexpected(fmt::format("cannot read {}: {}", path.string(), sf_strerror(nullptr)));
    if (info.channels != 1) {
        sf_close(file);
        return std::unexpected(fmt::format("{} has {} channels, expected 1", path.string(), info.channels));
    }
    Audio audio;
    audio.sample_rate = static_cast<std::uint32_t>(info.samplerate);
    audio.samples.resize(static_cast<std::size_t>(info.frames));
    const sf_count_t got = sf_readf_float(file, audio.samples.data(), info.frames);
    sf_close(file);
    // Fewer frames may arrive than the header promised; the buffer is cut to what was read. A
    // frame is one sample here, as the file is mono.
    audio.samples.resize(static_cast<std::size_t>(std::max<sf_count_t>(got, 0)));
    return audio;
}

namespace {

void put_u32(std::ofstream& out, std::uint32_t v) {
    const char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
    out.write(b, 4);
}

void put_u16(std::ofstream& out, std::uint16_t v) {
    const char b[2] = {static_cast<char>(v), static_cast<char>(v >> 8)};
    out.write(b, 2);
}

}  // namespace

std::expected<void, std::string> write_wav(const std::filesystem::path& path, std::span<const float> samples,
                                           std::uint32_t sample_rate) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(fmt::format("cannot write {}", path.string()));
    const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 4);
    out.write("RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes, so it is the 44-byte header less 8, plus the
    // data. For 480 samples, data_bytes is 1920 and this field 1956.
    put_u32(out, 36 + data_bytes);
    out.write("WAVEfmt ", 8);
    put_u32(out, 16);
    put_u16(out, 3);  // IEEE float
    put_u16(out, 1);
    put_u32(out, sample_rate);
    // Bytes per second: one channel of 4 bytes per sample.
    put_u32(out, sample_rate * 4);
    put_u16(out, 4);
    put_u16(out, 32);
    out.write("data", 4);
    put_u32(out, data_bytes);
    for (const float s : samples) {
        std::uint32_t bits;
        // Copies the float's bit pattern; a cast would convert its value to an integer.
        std::memcpy(&bits, &s, 4);
        put_u32(out, bits);
    }
    if (!out) return std::unexpected(fmt::format("cannot write {}", path.string()));
    return {};
}

}  // namespace speech_quality
