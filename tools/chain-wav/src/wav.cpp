/*
 * Reads WAV files into float samples and writes mono 32-bit float ones, reporting failures as text
 * in the returned value. Opening a reader walks the chunks, checks the format against the data
 * chunk and stops at the first sample byte; reads go on from that file position and count down the
 * samples left. The whole-file readers repeat such reads until one gives nothing. Writing needs
 * the final sample count up front for the header; the samples follow in blocks and the output file
 * is committed last.
 */
#include "chain_wav/wav.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace chain_wav {

namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
constexpr std::size_t kReadBlockSamples = 1 << 14;

// WAV fields are little-endian; building them from single bytes works on any host and at any
// alignment. Bytes 80 BB give 0xBB80, which is 48000.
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

// Expects a format and width that open() accepted: a float that isn't 32 bits wide is then 64, and
// the integer default case is 32. Integers are scaled to -1.0 to 1.0; float samples pass through
// unscaled and may lie outside that range.
float decode(const unsigned char* p, std::uint16_t format, std::uint16_t bits) {
    if (format == kFormatFloat) {
        if (bits == 32) return std::bit_cast<float>(u32(p));
        const std::uint64_t lo = u32(p), hi = u32(p + 4);
        return static_cast<float>(std::bit_cast<double>(lo | (hi << 32)));
    }
    switch (bits) {
        case 8:
            // Eight-bit samples are unsigned with silence at 128: 0 gives -1.0, 128 gives 0.0 and
            // 255 gives 0.9921875.
            return (static_cast<float>(p[0]) - 128.0f) / 128.0f;
        case 16:
            return static_cast<float>(static_cast<std::int16_t>(u16(p))) / 32768.0f;
        case 24: {
            std::int32_t v = p[0] | (p[1] << 8) | (p[2] << 16);
            // Extends the sign from bit 23: bytes FF FF FF make 16777215, which becomes -1.
            if (v & 0x800000) v -= 0x1000000;
            return static_cast<float>(v) / 8388608.0f;
        }
        default:
            return static_cast<float>(static_cast<double>(static_cast<std::int32_t>(u32(p))) / 2147483648.0);
    }
}

std::string reason(int err) { return std::generic_category().message(err); }

// Reads exactly `n` bytes; false at the end of the file or on an error.
bool read_exactly(std::FILE* f, unsigned char* out, std::size_t n) { return std::fread(out, 1, n, f) == n; }

}  // namespace

std::expected<WavReader, std::string> WavReader::open(const std::filesystem::path& path) {
    std::error_code ec;
    // On Linux, fopen can open a directory for reading and only a later read fails, so directories
    // are caught here. The error code is left unread: a path that can't be examined goes on to
    // fopen, whose errno gives the reason.
    if (std::filesystem::is_directory(path, ec)) return std::unexpected(reason(EISDIR));
    WavReader r;
    r.file_.reset(std::fopen(path.c_str(), "rb"));
    if (!r.file_) return std::unexpected(reason(errno));
    std::FILE* f = r.file_.get();
    struct stat st {};
    // A pipe or device has no size to check chunks against; a short read
    // then tells.
    const bool sized = ::fstat(::fileno(f), &st) == 0 && S_ISREG(st.st_mode);
    const std::uint64_t file_size = sized ? static_cast<std::uint64_t>(st.st_size) : UINT64_MAX;

    unsigned char head[12];
    if (!read_exactly(f, head, 12) || std::memcmp(head, "RIFF", 4) != 0 ||
        std::memcmp(head + 8, "WAVE", 4) != 0) {
        if (std::ferror(f)) return std::unexpected(reason(errno));
        return std::unexpected("not a WAV file");
    }
    std::uint16_t block_align = 0;
    bool have_format = false;
    std::uint64_t pos = 12;
    unsigned char chunk[8];
    while (read_exactly(f, chunk, 8)) {
        const std::uint32_t size = u32(chunk + 4);
        const std::uint64_t body = pos + 8;
        // Checking body first keeps the unsigned subtraction from wrapping.
        const bool complete = body <= file_size && size <= file_size - body;
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            unsigned char fmt_bytes[40] = {};
            // Keeps at most 40 bytes, enough for the extensible layout; the seek below skips the
            // rest. A size of 18 leaves nothing to skip; a size of 41 skips 2 bytes, one left over
            // and one of padding.
            const std::size_t want = std::min<std::uint32_t>(size, 40);
            if (!complete || size < 16 || !read_exactly(f, fmt_bytes, want)) {
                return std::unexpected("truncated format chunk");
            }
            r.format_ = u16(fmt_bytes);
            r.channels_ = u16(fmt_bytes + 2);
            r.rate_ = u32(fmt_bytes + 4);
            block_align = u16(fmt_bytes + 12);
            r.bits_ = u16(fmt_bytes + 14);
            if (r.format_ == kFormatExtensible) {
                if (size < 40) return std::unexpected("truncated format chunk");
                r.format_ = u16(fmt_bytes + 24);  // the sub-format GUID starts with the format tag
            }
            have_format = true;
            if (std::fseek(f, static_cast<long>(size - want + (size & 1)), SEEK_CUR) != 0) {
                return std::unexpected("truncated format chunk");
            }
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            // The checks below need the sample width and frame size from the format chunk, so it
            // must come first.
            if (!have_format) return std::unexpected("data chunk before the format chunk");
            if (!complete) return std::unexpected("truncated data chunk");
            const bool supported = (r.format_ == kFormatPcm &&
                                    (r.bits_ == 8 || r.bits_ == 16 || r.bits_ == 24 || r.bits_ == 32)) ||
                                   (r.format_ == kFormatFloat && (r.bits_ == 32 || r.bits_ == 64));
            if (!supported)
                return std::unexpected(
                    fmt::format("unsupported sample format {} with {} bits", r.format_, r.bits_));
            if (r.channels_ == 0) return std::unexpected("the file has no channels");
            // The channel count and sample width aren't zero by now, so a matching block_align
            // isn't either, and the remainder below can't divide by zero. Stereo 16-bit needs 2 *
            // 2 = 4.
            if (block_align != r.channels_ * (r.bits_ / 8))
                return std::unexpected("inconsistent block alignment");
            if (size % block_align != 0) return std::unexpected("truncated data chunk");
            // Counts values over all channels, not frames: 9600 bytes of 16-bit stereo make 4800
            // samples. The file now stands at the first sample byte, where read() picks up, so
            // nothing may move it before the return.
            r.samples_ = r.remaining_ = size / (r.bits_ / 8);
            return r;
        } else {
            // An incomplete chunk of another kind ends the walk; the message after the loop then
            // depends on whether a format chunk was seen.
            if (!complete) break;
            if (std::fseek(f, static_cast<long>(size + (size & 1)), SEEK_CUR) != 0) break;
        }
        pos = body + size + (size & 1);  // chunks are padded to even sizes
    }
    if (std::ferror(f)) return std::unexpected(reason(errno));
    return std::unexpected(have_format ? "no data chunk (truncated file?)" : "no format chunk");
}

// Gives the number of samples stored at the front of out; 0 means the end, provided out isn't
// empty. Channels stay interleaved, and a call can end inside a frame if out's size isn't a
// multiple of the channel count. On failure, out and the remaining count are unchanged, but the
// file position may have moved.
std::expected<std::size_t, std::string> WavReader::read(std::span<float> out) {
    const std::size_t width = bits_ / 8;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), remaining_));
    bytes_.resize(n * width);
    if (n > 0 && !read_exactly(file_.get(), bytes_.data(), bytes_.size())) {
        if (std::ferror(file_.get())) return std::unexpected(reason(errno));
        return std::unexpected("truncated data chunk");
    }
    for (std::size_t i = 0; i < n; ++i) out[i] = decode(bytes_.data() + i * width, format_, bits_);
    remaining_ -= n;
    return n;
}

// Reads no samples, so the reader comes back ready for read(). The rate is checked before the
// channels: a 44100 Hz stereo file is reported for its rate.
std::expected<WavReader, std::string> open_mono_48k(const std::filesystem::path& path) {
    auto reader = WavReader::open(path);
    if (!reader) return std::unexpected(reader.error());
    if (reader->sample_rate() != 48000) {
        return std::unexpected(
            fmt::format("the file runs at {} Hz; 48000 Hz is needed", reader->sample_rate()));
    }
    if (reader->channels() != 1) {
        return std::unexpected(fmt::format("the file has {} channels; one is needed", reader->channels()));
    }
    return reader;
}

namespace {

// The block must not be empty, or the first read() would look like the end. 40000 samples arrive
// as 16384, 16384, 7232 and then 0.
std::expected<std::vector<float>, std::string> read_rest(WavReader& reader) {
    std::vector<float> samples;
    std::vector<float> block(kReadBlockSamples);
    while (true) {
        auto got = reader.read(block);
        if (!got) return std::unexpected(got.error());
        if (*got == 0) return samples;
        samples.insert(samples.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(*got));
    }
}

}  // namespace

std::expected<WavData, std::string> read_wav(const std::filesystem::path& path) {
    auto reader = WavReader::open(path);
    if (!reader) return std::unexpected(reader.error());
    auto samples = read_rest(*reader);
    if (!samples) return std::unexpected(samples.error());
    return WavData{reader->sample_rate(), reader->channels(), std::move(*samples)};
}

std::expected<std::vector<float>, std::string> read_mono_48k(const std::filesystem::path& path) {
    auto reader = open_mono_48k(path);
    if (!reader) return std::unexpected(reader.error());
    return read_rest(*reader);
}

std::expected<std::string, std::string> float_wav_header(std::uint64_t samples, std::uint32_t sample_rate) {
    // RIFF header, an 18-byte format chunk (cbSize 0), a fact chunk with the
    // frame count, and the data chunk's header.
    constexpr std::uint32_t kHeaderAfterRiff = 4 + (8 + 18) + (8 + 4) + 8;
    // The header is 58 bytes; the RIFF size leaves out its own first 8, so 48000 samples give
    // 192000 data bytes and a RIFF size of 192050. The first limit below rules out counts whose
    // product could have wrapped, the second keeps the RIFF size within 32 bits; at most
    // 1073741811 samples fit.
    const std::uint64_t data_bytes = samples * 4;
    if (samples > 0xFFFFFFFFull / 4 || data_bytes > 0xFFFFFFFFull - kHeaderAfterRiff) {
        return std::unexpected("too many samples for a WAV file");
    }
    std::string header;
    header.append("RIFF");
    put_u32(header, static_cast<std::uint32_t>(kHeaderAfterRiff + data_bytes));
    header.append("WAVEfmt ");
    put_u32(header, 18);
    put_u16(header, kFormatFloat);
    put_u16(header, 1);
    put_u32(header, sample_rate);
    // One channel of 4 bytes makes 192000 bytes a second at 48000 Hz.
    put_u32(header, sample_rate * 4);
    put_u16(header, 4);
    put_u16(header, 32);
    put_u16(header, 0);  // no extension bytes follow
    header.append("fact");
    put_u32(header, 4);
    put_u32(header, static_cast<std::uint32_t>(samples));
    header.append("data");
    put_u32(header, static_cast<std::uint32_t>(data_bytes));
    return header;
}

// Shifting out the lowest byte first gives little-endian data on any host. The stack buffer holds
// 256 samples, so 600 go out as 256, 256 and 88. Values are neither clipped nor scaled, and an
// empty span succeeds without a write.
std::expected<void, std::string> write_float_samples(OutputFile& file, std::span<const float> samples) {
    char bytes[4 * 256];
    while (!samples.empty()) {
        const std::size_t n = std::min<std::size_t>(samples.size(), 256);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t v = std::bit_cast<std::uint32_t>(samples[i]);
            for (int b = 0; b < 4; ++b)
                bytes[4 * i + static_cast<std::size_t>(b)] = static_cast<char>(v >> (8 * b));
        }
        if (auto written = file.write(std::span<const char>(bytes, 4 * n)); !written) return written;
        samples = samples.subspan(n);
    }
    return {};
}

std::expected<void, std::string> write_wav_float(const std::filesystem::path& path,
                                                 std::span<const float> samples, std::uint32_t sample_rate) {
    // Built first, so that a count too large for WAV fails before an output file is created.
    auto header = float_wav_header(samples.size(), sample_rate);
    if (!header) return std::unexpected(header.error());
    auto file = OutputFile::create(path);
    if (!file) return std::unexpected(file.error());
    if (auto w = file->write(*header); !w) return w;
    if (auto w = write_float_samples(*file, samples); !w) return w;
    // Reached only when the header and all samples were written; the early returns above leave the
    // file uncommitted.
    return file->commit();
}

}  // namespace chain_wav
