/*
 * Reads a WAV file into interleaved float samples. After the RIFF header it walks the chunks in
 * file order: the format chunk is checked and remembered, unknown chunks are skipped, and the data
 * chunk is decoded block by block and ends the read. The format must therefore come before the
 * data. A file cut short inside its data still gives the frames that were complete.
 */
#include "setup_audio/wav_reader.hpp"

#include <array>
#include <cstring>
#include <fstream>
#include <optional>

#include <fmt/format.h>

namespace wav {

namespace {

constexpr std::size_t kReadBuffer = 8192;
constexpr std::uint16_t kPcm = 1;
constexpr std::uint16_t kFloat = 3;
constexpr std::uint16_t kExtensible = 0xFFFE;

std::uint32_t le32(const unsigned char* p) {
    // Each byte is widened before the shift, as a top byte of 0x80 or more would overflow a signed
    // int at 24 bits.
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

struct Format {
    std::uint16_t tag = 0;
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    std::uint16_t bits = 0;
};

// Expects a format that passed supported() and enough bytes for one sample. Integer samples are
// scaled to the range from -1 to just below 1; float samples are passed on unscaled.
float decode(const unsigned char* p, const Format& format) {
    if (format.tag == kFloat) {
        if (format.bits == 32) {
            float value;
            const std::uint32_t raw = le32(p);
            // Copying the bits reinterprets them as a float without breaking the aliasing rules.
            std::memcpy(&value, &raw, sizeof value);
            return value;
        }
        std::uint64_t raw = static_cast<std::uint64_t>(le32(p)) | static_cast<std::uint64_t>(le32(p + 4))
                                                                      << 32;
        double value;
        std::memcpy(&value, &raw, sizeof value);
        return static_cast<float>(value);
    }
    switch (format.bits) {
        case 8:
            // 8-bit samples are unsigned with silence at 128: 0 gives -1.0 and 255 gives about
            // 0.992.
            return (static_cast<float>(p[0]) - 128.0f) / 128.0f;
        case 16:
            return static_cast<float>(static_cast<std::int16_t>(le16(p))) / 32768.0f;
        case 24: {
            std::int32_t v = static_cast<std::int32_t>(p[0] | p[1] << 8 | p[2] << 16);
            // Extends the sign from bit 23: bytes FF FF FF read as 0xFFFFFF, and taking away
            // 0x1000000 leaves -1.
            if (v & 0x800000) v -= 0x1000000;
            return static_cast<float>(v) / 8388608.0f;
        }
        default:
            return static_cast<float>(static_cast<std::int32_t>(le32(p))) / 2147483648.0f;
    }
}

bool supported(const Format& f) {
    if (f.tag == kFloat) return f.bits == 32 || f.bits == 64;
    return f.tag == kPcm && (f.bits == 8 || f.bits == 16 || f.bits == 24 || f.bits == 32);
}

}  // namespace

std::expected<Audio, std::string> read_file(const std::filesystem::path& path) {
    std::array<char, kReadBuffer> buffer{};
    std::ifstream in;
    // Set before open, because a buffer given to an already open file stream may be ignored. The
    // array is declared before the stream so that it outlives it.
    in.rdbuf()->pubsetbuf(buffer.data(), buffer.size());
    in.open(path, std::ios::binary);
    if (!in)
        return std::unexpected(fmt::format("could not open {}: {}", path.string(), std::strerror(errno)));

    unsigned char header[12];
    if (!in.read(reinterpret_cast<char*>(header), 12) || std::memcmp(header, "RIFF", 4) != 0 ||
        std::memcmp(header + 8, "WAVE", 4) != 0) {
        return std::unexpected(std::string("not a WAV file"));
    }
    std::optional<Format> format;
    while (true) {
        unsigned char chunk[8];
        if (!in.read(reinterpret_cast<char*>(chunk), 8)) return std::unexpected(std::string("no data chunk"));
        const std::uint32_t size = le32(chunk + 4);
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (size < 16 || size > 1024) return std::unexpected(std::string("a broken format chunk"));
            // Chunks are padded to an even length, so a size of 17 takes 18 bytes from the file.
            std::vector<unsigned char> body(size + (size & 1));
            if (!in.read(reinterpret_cast<char*>(body.data()), static_cast<std::streamsize>(body.size())))
                return std::unexpected(std::string("a broken format chunk"));
            Format f{le16(body.data()), le16(body.data() + 2), le32(body.data() + 4), le16(body.data() + 14)};
            // The extensible form keeps the real tag in the first two bytes of its sub-format
            // field, at offset 24. Without this swap supported() would refuse such files.
            if (f.tag == kExtensible && size >= 40) f.tag = le16(body.data() + 24);
            if (!supported(f) || f.channels == 0)
                return std::unexpected(
                    fmt::format("unsupported sample format (tag {}, {} bits)", f.tag, f.bits));
            format = f;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!format) return std::unexpected(std::string("no format chunk before the data"));
            // Bytes for one sample of every channel: 16-bit stereo gives 4.
            const std::size_t frame = static_cast<std::size_t>(format->bits / 8) * format->channels;
            Audio audio{format->channels, format->rate, {}};
            // A writer that did not finish leaves the size open: read to the end.
            std::uint64_t left = size == 0 || size == 0xFFFFFFFFu ? UINT64_MAX : size;
            std::vector<unsigned char> block(kReadBuffer - kReadBuffer % frame);
            while (left >= frame) {
                const auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), left));
                in.read(reinterpret_cast<char*>(block.data()), want);
                const auto got = static_cast<std::size_t>(in.gcount());
                // Drops an incomplete last frame: 10 bytes of 4-byte frames decode as 8.
                const std::size_t whole = got - got % frame;
                const std::size_t width = format->bits / 8;
                for (std::size_t i = 0; i < whole; i += width)
                    audio.samples.push_back(decode(block.data() + i, *format));
                left -= got;
                if (got < static_cast<std::size_t>(want)) break;
            }
            // Reaching the end of the file sets only the eof and fail bits, so an early end is
            // accepted and a real read error is not.
            if (in.bad()) return std::unexpected(fmt::format("could not read {}", path.string()));
            return audio;
        } else {
            in.seekg(static_cast<std::streamoff>(size + (size & 1)), std::ios::cur);
            if (!in) return std::unexpected(std::string("no data chunk"));
        }
    }
}

}  // namespace wav
