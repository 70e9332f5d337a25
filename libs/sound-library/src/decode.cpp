#include "sound_library/decode.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "sound_library/resample.hpp"

namespace sound_library::decode {
namespace {

constexpr std::uint32_t kClipRate = audio_core::pipeline::kSampleRate;
constexpr int kIoBufferSize = 64 * 1024;
// Decoded samples are kept in pieces of this many and joined once at the end,
// so that the peak is the clip and one piece, never a vector's doubling. A
// piece (32 MiB) is above the C library's largest threshold for mapping an
// allocation of its own, so that a freed piece goes back to the system.
constexpr std::size_t kPiece = std::size_t{8} << 20;
// Converted samples one push may add at most, about: a frame is converted in
// slices, so that a file at a rate of a few hertz cannot make one frame into
// millions of samples at once.
constexpr std::size_t kSliceOut = std::size_t{1} << 20;
constexpr std::size_t kPieceRoom = kPiece + 2 * kSliceOut;

// Samples at 48 kHz of every clip alive in the process, decoded or decoding.
std::atomic<std::uint64_t> g_held{0};

// A clip's share of g_held: grows as samples are kept, given back when the
// decoding fails or, through the clip's deleter, when its last owner lets go.
class HeldSamples {
public:
    HeldSamples() = default;
    HeldSamples(const HeldSamples&) = delete;
    HeldSamples& operator=(const HeldSamples&) = delete;
    ~HeldSamples() { g_held.fetch_sub(count_, std::memory_order_relaxed); }

    // Raises the share to `total`; false (and nothing taken) when every clip
    // together would pass `bound`.
    bool grow_to(std::uint64_t total, std::uint64_t bound) {
        if (total <= count_) return true;
        const std::uint64_t more = total - count_;
        std::uint64_t now = g_held.load(std::memory_order_relaxed);
        do {
            if (now + more > bound) return false;
        } while (!g_held.compare_exchange_weak(now, now + more, std::memory_order_relaxed));
        count_ = total;
        return true;
    }
    // Lowers the share to what the clip turned out to hold.
    void shrink_to(std::uint64_t total) {
        if (total >= count_) return;
        g_held.fetch_sub(count_ - total, std::memory_order_relaxed);
        count_ = total;
    }
    // Hands the share over to the clip's deleter.
    std::uint64_t release() { return std::exchange(count_, 0); }

private:
    std::uint64_t count_ = 0;
};

// Demuxers for the containers a clip may come in: WAV, AIFF, CAF, MP4/M4A,
// Matroska/WebM, Ogg and bare FLAC, MP3 and ADTS AAC streams. Playlists,
// concatenation lists and every network or image format stay out.
constexpr const char* kDemuxers = "wav,aiff,caf,mov,matroska,ogg,flac,mp3,aac";

std::string av_text(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

vlmx::Error error(std::string message) { return vlmx::Error(std::move(message)); }

// The decoder reads through our own descriptor, never through a URL.
struct FileInput {
    int fd = -1;
    ~FileInput() {
        if (fd >= 0) close(fd);
    }
};

int read_packet(void* opaque, std::uint8_t* buf, int size) {
    auto* in = static_cast<FileInput*>(opaque);
    for (;;) {
        const ssize_t got = read(in->fd, buf, static_cast<std::size_t>(size));
        if (got > 0) return static_cast<int>(got);
        if (got == 0) return AVERROR_EOF;
        if (errno != EINTR) return AVERROR(errno);
    }
}

std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
    auto* in = static_cast<FileInput*>(opaque);
    if (whence == AVSEEK_SIZE) {
        struct stat st {};
        return fstat(in->fd, &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : AVERROR(ENOSYS);
    }
    const off_t at = lseek(in->fd, offset, whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : at;
}

// A container that names other files (references, playlists) is refused
// instead of followed.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
    return AVERROR(EPERM);
}

struct IoDeleter {
    void operator()(AVIOContext* io) const {
        if (io) av_freep(&io->buffer);
        avio_context_free(&io);
    }
};
struct FormatDeleter {
    void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};

// The extension as a probe hint: after the last '.' of the final path
// component, when that component is a normal name that does not start with
// the dot, and only when it is valid UTF-8.
std::string probe_hint(std::string_view path) {
    const std::filesystem::path p{std::string(path)};
    const std::string name = p.filename().string();
    if (name.empty() || name == "." || name == "..") return {};
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    const std::string ext = name.substr(dot + 1);
    // Reject invalid UTF-8: a conservative check of the lead and continuation bytes.
    for (std::size_t i = 0; i < ext.size();) {
        const auto c = static_cast<unsigned char>(ext[i]);
        const std::size_t len = c < 0x80         ? 1
                                : (c >> 5) == 6  ? 2
                                : (c >> 4) == 14 ? 3
                                : (c >> 3) == 30 ? 4
                                                 : 0;
        if (len == 0 || i + len > ext.size()) return {};
        for (std::size_t k = 1; k < len; ++k) {
            if ((static_cast<unsigned char>(ext[i + k]) >> 6) != 2) return {};
        }
        i += len;
    }
    return "clip." + ext;
}

float sample_at(const AVFrame* f, AVSampleFormat fmt, bool planar, int channels, int frame, int channel) {
    const std::uint8_t* base = planar ? f->extended_data[channel] : f->extended_data[0];
    const std::size_t index =
        planar ? static_cast<std::size_t>(frame)
               : static_cast<std::size_t>(frame) * channels + static_cast<std::size_t>(channel);
    switch (fmt) {
        case AV_SAMPLE_FMT_U8:
            return (static_cast<float>(base[index]) - 128.0f) / 128.0f;
        case AV_SAMPLE_FMT_S16: {
            std::int16_t v;
            std::memcpy(&v, base + index * sizeof v, sizeof v);
            return static_cast<float>(v) / 32768.0f;
        }
        case AV_SAMPLE_FMT_S32: {
            std::int32_t v;
            std::memcpy(&v, base + index * sizeof v, sizeof v);
            return static_cast<float>(static_cast<double>(v) / 2147483648.0);
        }
        case AV_SAMPLE_FMT_S64: {
            std::int64_t v;
            std::memcpy(&v, base + index * sizeof v, sizeof v);
            return static_cast<float>(static_cast<double>(v) / 9223372036854775808.0);
        }
        case AV_SAMPLE_FMT_FLT: {
            float v;
            std::memcpy(&v, base + index * sizeof v, sizeof v);
            return v;
        }
        case AV_SAMPLE_FMT_DBL: {
            double v;
            std::memcpy(&v, base + index * sizeof v, sizeof v);
            return static_cast<float>(v);
        }
        default:
            return 0.0f;
    }
}

bool known_format(AVSampleFormat packed) {
    switch (packed) {
        case AV_SAMPLE_FMT_U8:
        case AV_SAMPLE_FMT_S16:
        case AV_SAMPLE_FMT_S32:
        case AV_SAMPLE_FMT_S64:
        case AV_SAMPLE_FMT_FLT:
        case AV_SAMPLE_FMT_DBL:
            return true;
        default:
            return false;
    }
}

// Decodes a file frame by frame, mixes each frame down to mono and converts
// it to 48 kHz at once, so that memory follows the 48 kHz result; the length
// bound applies to that result.
class Decoder {
public:
    Decoder(std::string_view path, std::uint32_t max_seconds, std::uint64_t max_total)
        : path_(path),
          limit_(static_cast<std::uint64_t>(kClipRate) * max_seconds),
          max_total_(max_total),
          max_seconds_(max_seconds) {}

    std::expected<std::vector<float>, vlmx::Error> run();
    HeldSamples& held() { return held_; }

private:
    std::expected<void, vlmx::Error> take(const AVFrame* f);
    // Drains every frame the decoder has ready.
    std::expected<void, vlmx::Error> drain(AVCodecContext* codec, AVFrame* frame);
    std::expected<void, vlmx::Error> start(std::uint32_t rate);
    // Checks that `total` samples at 48 kHz fit this clip's bound and, with
    // every other clip, the bound of them all; then counts them as held.
    std::expected<void, vlmx::Error> admit(std::uint64_t total);
    std::expected<void, vlmx::Error> open_file(FileInput& file) const;
    // The samples at 48 kHz that `frames` at the file's rate become.
    std::uint64_t at_clip_rate(std::uint64_t frames) const {
        return rate_ == kClipRate ? frames : (frames * kClipRate + rate_ - 1) / rate_;
    }
    void keep_fresh(bool last);
    std::vector<float> joined();
    vlmx::Error too_long() const {
        return error(fmt::format("{}: longer than {} minutes of audio", path_, max_seconds_ / 60));
    }

    std::string path_;
    std::uint64_t limit_;      // samples at 48 kHz
    std::uint64_t max_total_;  // of every clip together, at 48 kHz
    std::uint32_t max_seconds_;
    std::uint32_t rate_ = 0;                             // the file's own rate, from its first frame
    double declared_seconds_ = 0;                        // the container's idea of the length; a hint only
    std::optional<resample::ResampleStream> converter_;  // none at 48 kHz
    std::uint64_t frames_in_ = 0;                        // mono frames decoded, at the file's rate
    std::vector<float> mono_;                            // one frame mixed down
    std::vector<float> fresh_;                           // converted samples not yet put in a piece
    std::vector<std::vector<float>> pieces_;             // the clip at 48 kHz so far
    std::uint64_t kept_ = 0;                             // samples in pieces_ and fresh_
    HeldSamples held_;
};

std::expected<void, vlmx::Error> Decoder::start(std::uint32_t rate) {
    rate_ = rate;
    if (rate_ != kClipRate) {
        auto resampler = resample::FftResampler::create(rate_, kClipRate);
        if (!resampler) {
            return std::unexpected(
                error(fmt::format("{}: cannot resample from {} Hz: {}", path_, rate_, resampler.error())));
        }
        converter_.emplace(std::move(*resampler));
    }
    return {};
}

std::expected<void, vlmx::Error> Decoder::admit(std::uint64_t total) {
    if (total > limit_) return std::unexpected(too_long());
    if (!held_.grow_to(total, max_total_)) {
        return std::unexpected(
            error(fmt::format("{}: all background clips together would be longer than {} minutes of audio",
                              path_, max_total_ / kClipRate / 60)));
    }
    return {};
}

void Decoder::keep_fresh(bool last) {
    if (fresh_.empty() || (!last && fresh_.size() < kPiece)) return;
    pieces_.push_back(std::move(fresh_));
    fresh_ = {};
    if (last && pieces_.size() == 1) pieces_.front().shrink_to_fit();
}

std::vector<float> Decoder::joined() {
    keep_fresh(true);
    if (pieces_.size() == 1) return std::move(pieces_.front());
    std::vector<float> out;
    out.reserve(static_cast<std::size_t>(kept_));
    for (auto& piece : pieces_) {
        out.insert(out.end(), piece.begin(), piece.end());
        std::vector<float>().swap(piece);  // freed at once: the peak stays one piece above the clip
    }
    return out;
}

std::expected<void, vlmx::Error> Decoder::take(const AVFrame* f) {
    const int channels = f->ch_layout.nb_channels;
    if (channels <= 0 || f->nb_samples <= 0) {
        return {};
    }
    if (rate_ == 0) {
        if (auto started = start(static_cast<std::uint32_t>(std::max(f->sample_rate, 0))); !started) {
            return started;
        }
    } else if (static_cast<std::uint32_t>(f->sample_rate) != rate_) {
        return std::unexpected(error(fmt::format("{}: sample rate changes mid-stream", path_)));
    }
    const auto fmt = static_cast<AVSampleFormat>(f->format);
    const AVSampleFormat packed = av_get_packed_sample_fmt(fmt);
    if (!known_format(packed)) {
        return std::unexpected(
            error(fmt::format("{}: decode error (unsupported sample format {})", path_,
                              av_get_sample_fmt_name(fmt) ? av_get_sample_fmt_name(fmt) : "?")));
    }
    const bool planar = av_sample_fmt_is_planar(fmt) != 0;
    // The length check comes before a sample is kept: these frames would
    // make at_clip_rate(frames_in_) samples in all.
    frames_in_ += static_cast<std::uint64_t>(f->nb_samples);
    if (auto admitted = admit(at_clip_rate(frames_in_)); !admitted) return admitted;
    const float scale = 1.0f / static_cast<float>(channels);
    mono_.resize(static_cast<std::size_t>(f->nb_samples));
    for (int i = 0; i < f->nb_samples; ++i) {
        float sum = 0.0f;
        for (int c = 0; c < channels; ++c) {
            sum += sample_at(f, packed, planar, channels, i, c);
        }
        mono_[static_cast<std::size_t>(i)] = sum * scale;
    }
    const std::size_t slice =
        std::max<std::size_t>(1, static_cast<std::size_t>(std::uint64_t{kSliceOut} * rate_ / kClipRate));
    for (std::size_t at = 0; at < mono_.size(); at += slice) {
        const auto part = std::span<const float>(mono_).subspan(at, std::min(slice, mono_.size() - at));
        if (fresh_.capacity() < kPieceRoom) fresh_.reserve(kPieceRoom);
        const std::size_t before = fresh_.size();
        if (converter_) {
            converter_->push(part, fresh_);
        } else {
            fresh_.insert(fresh_.end(), part.begin(), part.end());
        }
        kept_ += fresh_.size() - before;
        keep_fresh(false);
    }
    return {};
}

std::expected<void, vlmx::Error> Decoder::drain(AVCodecContext* codec, AVFrame* frame) {
    for (;;) {
        const int r = avcodec_receive_frame(codec, frame);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return {};
        if (r == AVERROR_INVALIDDATA) continue;  // a malformed packet is skipped
        if (r < 0) return std::unexpected(error(fmt::format("{}: decode error ({})", path_, av_text(r))));
        auto taken = take(frame);
        av_frame_unref(frame);
        if (!taken) return taken;
    }
}

// Without blocking: a FIFO or a device at the path would otherwise hold the
// caller (and whatever it has locked) until something writes to it.
std::expected<void, vlmx::Error> Decoder::open_file(FileInput& file) const {
    file.fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (file.fd < 0) {
        // Taken before the message is built: formatting may touch errno.
        const int open_error = errno;
        return std::unexpected(error(fmt::format("cannot open {}", path_))
                                   .caused_by(std::system_category().message(open_error)));
    }
    struct stat st {};
    if (fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::unexpected(error(fmt::format("cannot open {}", path_)).caused_by("not a regular file"));
    }
    const int flags = fcntl(file.fd, F_GETFL);
    if (flags >= 0) (void)fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK);
    return {};
}

std::expected<std::vector<float>, vlmx::Error> Decoder::run() {
    FileInput file;
    if (auto opened = open_file(file); !opened) return std::unexpected(std::move(opened.error()));

    auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
    std::unique_ptr<AVIOContext, IoDeleter> io(
        buffer ? avio_alloc_context(buffer, kIoBufferSize, 0, &file, read_packet, nullptr, seek) : nullptr);
    if (!io) {
        av_free(buffer);
        return std::unexpected(
            error(fmt::format("{}: unrecognised audio format ({})", path_, av_text(AVERROR(ENOMEM)))));
    }
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) {
        return std::unexpected(
            error(fmt::format("{}: unrecognised audio format ({})", path_, av_text(AVERROR(ENOMEM)))));
    }
    raw->pb = io.get();
    raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    raw->io_open = refuse_nested_open;
    raw->format_whitelist = av_strdup(kDemuxers);
    raw->protocol_whitelist = av_strdup("none");
    const std::string hint = probe_hint(path_);
    AVDictionary* options = nullptr;
    av_dict_set(&options, "enable_drefs", "0", 0);
    av_dict_set(&options, "use_absolute_path", "0", 0);
    // On failure avformat_open_input frees the context itself.
    const int opened = avformat_open_input(&raw, hint.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (opened < 0) {
        return std::unexpected(
            error(fmt::format("{}: unrecognised audio format ({})", path_, av_text(opened))));
    }
    std::unique_ptr<AVFormatContext, FormatDeleter> format(raw);
    // Stream parameters of bare streams (ADTS, MP3) come from the first packets.
    (void)avformat_find_stream_info(format.get(), nullptr);

    const int track = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (track < 0) {
        return std::unexpected(error(fmt::format("{}: no audio track", path_)));
    }
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        if (static_cast<int>(i) != track) format->streams[i]->discard = AVDISCARD_ALL;
    }
    const AVStream* stream = format->streams[track];
    if (stream->duration > 0 && stream->time_base.den > 0) {
        declared_seconds_ = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
    } else if (format->duration > 0) {
        declared_seconds_ = static_cast<double>(format->duration) / AV_TIME_BASE;
    }
    // A length the file states (not one guessed from its bit rate) that is
    // past the bound refuses the clip before anything is decoded.
    // The same holds for the bound of all clips together, from the length
    // and the declared rate, before any memory is taken for samples.
    if (format->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE && declared_seconds_ > 0) {
        if (declared_seconds_ > static_cast<double>(max_seconds_) + 1.0) return std::unexpected(too_long());
        const double declared =
            std::min(std::floor(declared_seconds_ * kClipRate), static_cast<double>(limit_));
        if (auto admitted = admit(static_cast<std::uint64_t>(declared)); !admitted) {
            return std::unexpected(std::move(admitted.error()));
        }
    }
    const AVCodecParameters* params = stream->codecpar;
    if (params == nullptr || params->codec_type != AVMEDIA_TYPE_AUDIO ||
        params->codec_id == AV_CODEC_ID_NONE) {
        return std::unexpected(error(fmt::format("{}: missing codec parameters", path_)));
    }
    const AVCodec* decoder = avcodec_find_decoder(params->codec_id);
    if (decoder == nullptr) {
        return std::unexpected(error(fmt::format("{}: unsupported codec (no decoder for {})", path_,
                                                 avcodec_get_name(params->codec_id))));
    }
    std::unique_ptr<AVCodecContext, CodecDeleter> codec(avcodec_alloc_context3(decoder));
    if (!codec) {
        return std::unexpected(
            error(fmt::format("{}: unsupported codec ({})", path_, av_text(AVERROR(ENOMEM)))));
    }
    if (const int r = avcodec_parameters_to_context(codec.get(), params); r < 0) {
        return std::unexpected(error(fmt::format("{}: unsupported codec ({})", path_, av_text(r))));
    }
    if (const int r = avcodec_open2(codec.get(), decoder, nullptr); r < 0) {
        return std::unexpected(error(fmt::format("{}: unsupported codec ({})", path_, av_text(r))));
    }

    std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
    if (!packet || !frame) {
        return std::unexpected(error(fmt::format("{}: decode error ({})", path_, av_text(AVERROR(ENOMEM)))));
    }
    for (;;) {
        const int r = av_read_frame(format.get(), packet.get());
        if (r == AVERROR_EOF) break;
        if (r < 0) {
            return std::unexpected(error(fmt::format("{}: read error ({})", path_, av_text(r))));
        }
        if (packet->stream_index != track) {
            av_packet_unref(packet.get());
            continue;
        }
        const int sent = avcodec_send_packet(codec.get(), packet.get());
        av_packet_unref(packet.get());
        if (sent < 0 && sent != AVERROR_INVALIDDATA && sent != AVERROR(EAGAIN)) {
            return std::unexpected(error(fmt::format("{}: decode error ({})", path_, av_text(sent))));
        }
        if (auto d = drain(codec.get(), frame.get()); !d) return std::unexpected(d.error());
    }
    // Flush what the decoder still holds.
    if (avcodec_send_packet(codec.get(), nullptr) >= 0) {
        if (auto d = drain(codec.get(), frame.get()); !d) return std::unexpected(d.error());
    }
    if (converter_) {
        const std::size_t before = fresh_.size();
        converter_->finish(fresh_);
        kept_ += fresh_.size() - before;
    }
    if (kept_ == 0) {
        return std::unexpected(error(fmt::format("{} contains no audio", path_)));
    }
    // The declared length may have promised more than the clip holds.
    held_.shrink_to(kept_);
    return joined();
}

}  // namespace

std::uint64_t held_clip_samples() { return g_held.load(std::memory_order_relaxed); }

std::expected<Clip, vlmx::Error> load_clip(std::string_view path, std::uint32_t max_seconds,
                                           std::uint64_t max_total_samples) {
    // Every failure comes back as our own error; the library's chatter about
    // damaged input would only clutter standard error.
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
    // The file is outside input: running out of memory on it (or any other
    // exception) is an answer, never an escape.
    try {
        Decoder decoder(path, max_seconds, max_total_samples);
        auto samples = decoder.run();
        if (!samples) return std::unexpected(std::move(samples.error()));
        const auto* kept = new std::vector<float>(std::move(*samples));
        // From here the clip's deleter gives its share back, even when making
        // the shared pointer fails.
        const std::uint64_t share = decoder.held().release();
        return Clip(kept, [share](const std::vector<float>* clip) {
            delete clip;
            g_held.fetch_sub(share, std::memory_order_relaxed);
        });
    } catch (const std::bad_alloc&) {
        return std::unexpected(error(fmt::format("{}: not enough memory to decode the clip", path)));
    } catch (const std::exception& e) {
        return std::unexpected(error(fmt::format("{}: decode error ({})", path, e.what())));
    }
}

}  // namespace sound_library::decode
