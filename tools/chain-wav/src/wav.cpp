#include "chain_wav/wav.hpp"

#include <fmt/format.h>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace chain_wav {

namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void put_u16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}
void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

float decode(const unsigned char* p, std::uint16_t format, std::uint16_t bits) {
    if (format == kFormatFloat) {
        if (bits == 32) return std::bit_cast<float>(u32(p));
        const std::uint64_t lo = u32(p), hi = u32(p + 4);
        return static_cast<float>(std::bit_cast<double>(lo | (hi << 32)));
    }
    switch (bits) {
        case 8:
            return (static_cast<float>(p[0]) - 128.0f) / 128.0f;
        case 16:
            return static_cast<float>(static_cast<std::int16_t>(u16(p))) / 32768.0f;
        case 24: {
            std::int32_t v = p[0] | (p[1] << 8) | (p[2] << 16);
            if (v & 0x800000) v -= 0x1000000;
            return static_cast<float>(v) / 8388608.0f;
        }
        default:
            return static_cast<float>(static_cast<double>(static_cast<std::int32_t>(u32(p))) / 2147483648.0);
    }
}

}  // namespace

std::expected<WavData, std::string> read_wav(const std::filesystem::path& path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return std::unexpected(std::string(std::strerror(EISDIR)));
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(std::string(std::strerror(errno)));
    std::vector<unsigned char> bytes;
    try {
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        return std::unexpected("read error");
    }
    if (in.bad()) return std::unexpected("read error");

    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
        std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
        return std::unexpected("not a WAV file");
    }
    std::uint16_t format = 0, channels = 0, bits = 0, block_align = 0;
    std::uint32_t rate = 0;
    bool have_format = false;
    std::size_t pos = 12;
    while (pos + 8 <= bytes.size()) {
        const unsigned char* chunk = bytes.data() + pos;
        const std::uint32_t size = u32(chunk + 4);
        const std::size_t body = pos + 8;
        const bool complete = size <= bytes.size() - body;
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (!complete || size < 16) return std::unexpected("truncated format chunk");
            const unsigned char* f = bytes.data() + body;
            format = u16(f);
            channels = u16(f + 2);
            rate = u32(f + 4);
            block_align = u16(f + 12);
            bits = u16(f + 14);
            if (format == kFormatExtensible) {
                if (size < 40) return std::unexpected("truncated format chunk");
                format = u16(f + 24);  // the sub-format GUID starts with the format tag
            }
            have_format = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!have_format) return std::unexpected("data chunk before the format chunk");
            if (!complete) return std::unexpected("truncated data chunk");
            const bool supported =
                (format == kFormatPcm && (bits == 8 || bits == 16 || bits == 24 || bits == 32)) ||
                (format == kFormatFloat && (bits == 32 || bits == 64));
            if (!supported)
                return std::unexpected(
                    fmt::format("unsupported sample format {} with {} bits", format, bits));
            if (channels == 0) return std::unexpected("the file has no channels");
            if (block_align != channels * (bits / 8)) return std::unexpected("inconsistent block alignment");
            if (size % block_align != 0) return std::unexpected("truncated data chunk");
            WavData data;
            data.sample_rate = rate;
            data.channels = channels;
            const std::size_t width = bits / 8;
            data.samples.resize(size / width);
            for (std::size_t i = 0; i < data.samples.size(); ++i) {
                data.samples[i] = decode(bytes.data() + body + i * width, format, bits);
            }
            return data;
        }
        if (!complete) break;
        pos = body + size + (size & 1);  // chunks are padded to even sizes
    }
    return std::unexpected(have_format ? "no data chunk (truncated file?)" : "no format chunk");
}

std::expected<std::vector<float>, std::string> read_mono_48k(const std::filesystem::path& path) {
    auto data = read_wav(path);
    if (!data) return std::unexpected(data.error());
    if (data->sample_rate != 48000) {
        return std::unexpected(fmt::format("the file runs at {} Hz; 48000 Hz is needed", data->sample_rate));
    }
    if (data->channels != 1) {
        return std::unexpected(fmt::format("the file has {} channels; one is needed", data->channels));
    }
    return std::move(data->samples);
}

std::expected<void, std::string> write_wav_float(const std::filesystem::path& path,
                                                 std::span<const float> samples, std::uint32_t sample_rate) {
    const std::uint64_t data_bytes = static_cast<std::uint64_t>(samples.size()) * 4;
    if (data_bytes > 0xFFFFFFFFull - 36) return std::unexpected("too many samples for a WAV file");
    std::string header;
    header.append("RIFF");
    put_u32(header, static_cast<std::uint32_t>(36 + data_bytes));
    header.append("WAVEfmt ");
    put_u32(header, 16);
    put_u16(header, kFormatFloat);
    put_u16(header, 1);
    put_u32(header, sample_rate);
    put_u32(header, sample_rate * 4);
    put_u16(header, 4);
    put_u16(header, 32);
    header.append("data");
    put_u32(header, static_cast<std::uint32_t>(data_bytes));

    std::string body;
    body.reserve(data_bytes);
    for (const float v : samples) put_u32(body, std::bit_cast<std::uint32_t>(v));

    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(std::string(std::strerror(errno)));
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    out.write(body.data(), static_cast<std::streamsize>(body.size()));
    out.flush();
    if (!out) return std::unexpected("write error");
    return {};
}

}  // namespace chain_wav
