/*
 * Builds a mono 32-bit float WAV file through a Sink, collecting bytes in a buffer and passing
 * them on in large writes. The header goes in first with a data size of 0; samples follow it, and
 * refresh_header() later overwrites the two size fields in place. That works only if the sink
 * stands at the end of the data between calls, so each refresh ends by seeking back there.
 */
#include "audio_recorder/wav_writer.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace audio_recorder {
namespace {

// 68 - 8 = 60: the RIFF size leaves out its own tag and size field.
constexpr std::uint32_t kRiffBeforeData = kWavHeaderBytes - 8;  // the RIFF size less the samples
// Keeps the RIFF size, 60 plus the samples, within 32 bits: at most 4294967235 bytes of data.
constexpr std::uint64_t kMaxDataBytes = std::numeric_limits<std::uint32_t>::max() - kRiffBeforeData;
constexpr std::size_t kRiffSizeAt = 4;
constexpr std::size_t kDataSizeAt = kWavHeaderBytes - 4;

class HeaderBytes {
public:
    void raw(std::initializer_list<std::uint8_t> values) {
        for (std::uint8_t v : values) bytes[at_++] = static_cast<std::byte>(v);
    }
    void tag(const char (&four)[5]) {
        raw({std::uint8_t(four[0]), std::uint8_t(four[1]), std::uint8_t(four[2]), std::uint8_t(four[3])});
    }
    void u16(std::uint16_t v) { le(v, 2); }
    void u32(std::uint32_t v) { le(v, 4); }

    std::array<std::byte, kWavHeaderBytes> bytes{};

private:
    // Stores the low byte first, so 0xFFFE becomes FE FF.
    void le(std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i) bytes[at_++] = static_cast<std::byte>((v >> (8 * i)) & 0xFF);
    }
    std::size_t at_ = 0;
};

std::array<std::byte, 4> le32(std::uint32_t v) {
    return {std::byte(v & 0xFF), std::byte((v >> 8) & 0xFF), std::byte((v >> 16) & 0xFF),
            std::byte((v >> 24) & 0xFF)};
}

}  // namespace

std::array<std::byte, kWavHeaderBytes> wav_header(std::uint32_t data_bytes) {
    HeaderBytes h;
    h.tag("RIFF");
    h.u32(kRiffBeforeData + data_bytes);
    h.tag("WAVE");
    h.tag("fmt ");
    // Bytes in the format chunk after this field: 16 of basic format, 2 for the extension size and
    // 22 of extension.
    h.u32(40);
    h.u16(0xFFFE);           // WAVE_FORMAT_EXTENSIBLE
    h.u16(1);                // channels
    h.u32(kSampleRate);      // samples per second
    h.u32(kSampleRate * 4);  // bytes per second
    h.u16(4);                // block align
    h.u16(32);               // bits per sample
    h.u16(22);               // extension size
    h.u16(32);               // valid bits per sample
    h.u32(0x00000001);       // channel mask: front left
    // Sub-format GUID of IEEE float: 00000003-0000-0010-8000-00AA00389B71.
    h.u32(0x00000003);
    h.u16(0x0000);
    h.u16(0x0010);
    h.raw({0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71});
    h.tag("data");
    h.u32(data_bytes);
    return h.bytes;
}

WavWriter::WavWriter(std::unique_ptr<Sink> sink)
    : sink_(std::move(sink)), buffer_(std::make_unique<std::byte[]>(kWriteBufferBytes)) {}

std::expected<WavWriter, std::string> WavWriter::create(std::unique_ptr<Sink> sink) {
    WavWriter writer(std::move(sink));
    // The header only enters the buffer here; the sink sees it with the first flush.
    const auto header = wav_header(0);
    if (auto ok = writer.put(header); !ok) return std::unexpected(std::move(ok.error()));
    return writer;
}

std::expected<void, std::string> WavWriter::write_samples(std::span<const float> samples) {
    static_assert(std::endian::native == std::endian::little, "samples are stored as they lie in memory");
    while (!samples.empty()) {
        if (data_bytes_ + 4 > kMaxDataBytes) {
            return std::unexpected(std::string("the WAV file has reached its size limit of 4 GiB"));
        }
        // Flushes only when not even one more sample fits. The 68 header bytes are a multiple of
        // 4, so no sample is split between two buffers.
        if (buffered_ + 4 > kWriteBufferBytes) {
            if (auto ok = flush(); !ok) return ok;
        }
        // In samples, bounded by the buffer and by the size limit. The two checks above leave room
        // for at least one, so each round moves forward.
        const std::size_t room =
            std::min((kWriteBufferBytes - buffered_) / 4, (kMaxDataBytes - data_bytes_) / 4);
        const std::size_t n = std::min(room, samples.size());
        std::memcpy(buffer_.get() + buffered_, samples.data(), n * 4);
        buffered_ += n * 4;
        data_bytes_ += n * 4;
        samples = samples.subspan(n);
    }
    return {};
}

std::expected<void, std::string> WavWriter::refresh_header() {
    // The buffered bytes belong at the end of the file and must go out before the seeks below; the
    // sizes then cover only data the sink has taken.
    if (auto ok = flush(); !ok) return ok;
    const auto data = static_cast<std::uint32_t>(data_bytes_);
    const auto riff = le32(kRiffBeforeData + data);
    const auto size = le32(data);
    if (auto ok = sink_->seek(kRiffSizeAt); !ok) return ok;
    if (auto ok = sink_->write(riff); !ok) return ok;
    if (auto ok = sink_->seek(kDataSizeAt); !ok) return ok;
    if (auto ok = sink_->write(size); !ok) return ok;
    // Back to the end of the data, or the next flush would overwrite the samples after the size
    // field.
    return sink_->seek(kWavHeaderBytes + data_bytes_);
}

// The bytes must fit an empty buffer, as the copy after the flush does not check again.
std::expected<void, std::string> WavWriter::put(std::span<const std::byte> bytes) {
    if (buffered_ + bytes.size() > kWriteBufferBytes) {
        if (auto ok = flush(); !ok) return ok;
    }
    std::memcpy(buffer_.get() + buffered_, bytes.data(), bytes.size());
    buffered_ += bytes.size();
    return {};
}

std::expected<void, std::string> WavWriter::flush() {
    if (buffered_ == 0) return {};
    auto ok = sink_->write(std::span<const std::byte>(buffer_.get(), buffered_));
    // A failed write leaves the buffer as it was; nothing is written after it.
    if (ok) buffered_ = 0;
    return ok;
}

}  // namespace audio_recorder
