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

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "sound_library/resample.hpp"

namespace sound_library::decode {
namespace {

constexpr std::uint32_t kClipRate = 48000;
constexpr int kIoBufferSize = 64 * 1024;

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
    Decoder(std::string_view path, std::uint32_t max_seconds)
        : path_(path),
          limit_(static_cast<std::uint64_t>(kClipRate) * max_seconds),
          max_seconds_(max_seconds) {}

    std::expected<std::vector<float>, vlmx::Error> run();

private:
    std::expected<void, vlmx::Error> take(const AVFrame* f);
    // Drains every frame the decoder has ready.
    std::expected<void, vlmx::Error> drain(AVCodecContext* codec, AVFrame* frame);
    std::expected<void, vlmx::Error> start(std::uint32_t rate);
    std::expected<void, vlmx::Error> check_length() const;
    vlmx::Error too_long() const {
        return error(fmt::format("{}: longer than {} minutes of audio", path_, max_seconds_ / 60));
    }

    std::string path_;
    std::uint64_t limit_;  // samples at 48 kHz
    std::uint32_t max_seconds_;
    std::uint32_t rate_ = 0;                             // the file's own rate, from its first frame
    double declared_seconds_ = 0;                        // the container's idea of the length; a hint only
    std::optional<resample::ResampleStream> converter_;  // none at 48 kHz
    std::vector<float> mono_;                            // one frame mixed down
    std::vector<float> out_;                             // the clip at 48 kHz
};

std::expected<void, vlmx::Error> Decoder::start(std::uint32_t rate) {
    rate_ = rate;
    if (rate_ != kClipRate) {
        auto resampler = resample::FftResampler::create(rate_, kClipRate);
        if (!resampler) {
            return std::unexpected(
                error(fmt::format("cannot resample from {} Hz: {}", rate_, resampler.error())));
        }
        converter_.emplace(std::move(*resampler));
    }
    // One reservation when the container tells the length, never past the bound.
    if (declared_seconds_ > 0) {
        const double expected = std::ceil(declared_seconds_ * kClipRate) + kClipRate;
        out_.reserve(static_cast<std::size_t>(std::min(expected, static_cast<double>(limit_))));
    }
    return {};
}

std::expected<void, vlmx::Error> Decoder::check_length() const {
    if (out_.size() > limit_) {
        return std::unexpected(too_long());
    }
    return {};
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
    const float scale = 1.0f / static_cast<float>(channels);
    mono_.resize(static_cast<std::size_t>(f->nb_samples));
    for (int i = 0; i < f->nb_samples; ++i) {
        float sum = 0.0f;
        for (int c = 0; c < channels; ++c) {
            sum += sample_at(f, packed, planar, channels, i, c);
        }
        mono_[static_cast<std::size_t>(i)] = sum * scale;
    }
    if (converter_) {
        converter_->push(mono_, out_);
    } else {
        if (out_.size() + mono_.size() > limit_) {
            return std::unexpected(too_long());
        }
        out_.insert(out_.end(), mono_.begin(), mono_.end());
    }
    return check_length();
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

std::expected<std::vector<float>, vlmx::Error> Decoder::run() {
    FileInput file;
    file.fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (file.fd < 0) {
        // Taken before the message is built: formatting may touch errno.
        const int open_error = errno;
        return std::unexpected(error(fmt::format("cannot open {}", path_))
                                   .caused_by(std::system_category().message(open_error)));
    }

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
    if (format->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE &&
        declared_seconds_ > static_cast<double>(max_seconds_) + 1.0) {
        return std::unexpected(too_long());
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
        converter_->finish(out_);
        if (auto length = check_length(); !length) return std::unexpected(length.error());
    }
    if (out_.empty()) {
        return std::unexpected(error(fmt::format("{} contains no audio", path_)));
    }
    return std::move(out_);
}

}  // namespace

std::expected<Clip, vlmx::Error> load_clip(std::string_view path, std::uint32_t max_seconds) {
    // Every failure comes back as our own error; the library's chatter about
    // damaged input would only clutter standard error.
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
    // The file is outside input: running out of memory on it (or any other
    // exception) is an answer, never an escape.
    try {
        auto samples = Decoder(path, max_seconds).run();
        if (!samples) return std::unexpected(std::move(samples.error()));
        return std::make_shared<const std::vector<float>>(std::move(*samples));
    } catch (const std::bad_alloc&) {
        return std::unexpected(error(fmt::format("{}: not enough memory to decode the clip", path)));
    } catch (const std::exception& e) {
        return std::unexpected(error(fmt::format("{}: decode error ({})", path, e.what())));
    }
}

}  // namespace sound_library::decode
