// Model archive loading: one gzip member holding a POSIX tar stream, decoded
// as it is read so that only the members themselves are kept in memory.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "sievenet/runner/params.hpp"
#include "vlmx/log.hpp"
#include "vlmx/text.hpp"

namespace sievenet::runner {

namespace {

constexpr std::string_view kLogSource = "sievenet::runner";

template <typename T>
using Result = std::expected<T, vlmx::Error>;

vlmx::Error io_error(std::string text) { return vlmx::Error(std::move(text)); }

// Where compressed bytes come from.
class Source {
public:
    virtual ~Source() = default;
    // Up to out.size() bytes; 0 at the end.
    virtual Result<std::size_t> read(std::span<std::uint8_t> out) = 0;
};

// Hands out a caller's buffer piece by piece. It holds a view, not a copy, so the bytes must stay
// alive while the load runs.
class MemorySource final : public Source {
public:
    explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        const std::size_t n = std::min(out.size(), bytes_.size());
        std::copy_n(bytes_.begin(), n, out.begin());
        bytes_ = bytes_.subspan(n);
        return n;
    }

private:
    std::span<const std::uint8_t> bytes_;
};

// Owns the open file from construction on and closes it on destruction; copying is deleted because
// two owners would close the same handle twice.
class FileSource final : public Source {
public:
    explicit FileSource(std::FILE* file) : file_(file) {}
    ~FileSource() override { std::fclose(file_); }
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        const std::size_t n = std::fread(out.data(), 1, out.size(), file_);
        // fread returns 0 both at the end of the file and on failure, so ferror decides which it
        // was. Bytes read before a failure come back as a normal short read.
        if (n == 0 && std::ferror(file_)) {
            return std::unexpected(io_error(std::generic_category().message(errno)));
        }
        return n;
    }

private:
    std::FILE* file_;
};

// Inflates one gzip member from a source.
class GzipReader {
public:
    // The source is held by reference and must outlive the reader. A failed start is kept in ok_
    // and reported when read is called.
    explicit GzipReader(Source& source) : source_(source) {
        stream_.zalloc = Z_NULL;
        stream_.zfree = Z_NULL;
        stream_.opaque = Z_NULL;
        // 16 + 15: a gzip wrapper around the largest window.
        ok_ = inflateInit2(&stream_, 16 + MAX_WBITS) == Z_OK;
    }
    ~GzipReader() {
        if (ok_) {
            inflateEnd(&stream_);
        }
    }
    GzipReader(const GzipReader&) = delete;
    GzipReader& operator=(const GzipReader&) = delete;

    // Fills `out` completely, or fewer bytes only at the end of the member.
    Result<std::size_t> read(std::span<std::uint8_t> out) {
        if (!ok_) {
            return std::unexpected(io_error("cannot start the gzip decoder"));
        }
        std::size_t filled = 0;
        // Once finished_ is set the loop is not entered and the call returns 0, which callers take
        // as the end of the tar data; bytes after the first gzip member are not decoded.
        while (filled < out.size() && !finished_) {
            // Refilling earlier would overwrite compressed bytes not yet used. An empty refill
            // marks the source as done but still goes on to inflate, which may hold output that
            // did not fit before.
            if (stream_.avail_in == 0 && !source_done_) {
                auto got = source_.read(input_);
                if (!got) {
                    return std::unexpected(got.error());
                }
                if (*got == 0) {
                    source_done_ = true;
                }
                stream_.next_in = input_.data();
                stream_.avail_in = static_cast<uInt>(*got);
            }
            stream_.next_out = out.data() + filled;
            stream_.avail_out = static_cast<uInt>(out.size() - filled);
            const int rc = inflate(&stream_, Z_NO_FLUSH);
            filled = out.size() - stream_.avail_out;
            if (rc == Z_STREAM_END) {
                finished_ = true;
            } else if (rc == Z_BUF_ERROR && stream_.avail_in == 0 && source_done_) {
                // Z_BUF_ERROR means inflate could make no progress. With input still to come it
                // just leads to a refill; with the source at its end the member was cut short.
                return std::unexpected(io_error("unexpected end of gzip data"));
            } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
                return std::unexpected(
                    io_error(fmt::format("corrupt gzip data ({})", stream_.msg ? stream_.msg : zError(rc))));
            }
        }
        return filled;
    }

private:
    Source& source_;
    z_stream stream_{};
    bool ok_ = false;
    bool source_done_ = false;
    bool finished_ = false;
    std::array<std::uint8_t, 64 * 1024> input_{};
};

constexpr std::size_t kBlock = 512;
// The largest member kept in memory (a graph or the configuration), and the
// largest header extension: far above any real model, far below harm.
constexpr std::uint64_t kMaxMemberBytes = std::uint64_t{256} << 20;
constexpr std::uint64_t kMaxHeaderBytes = std::uint64_t{1} << 20;

struct TarEntry {
    std::string path;
    std::uint64_t size = 0;
    char type = '0';
};

// Text fields may fill their whole width without a terminator, hence strnlen. The view points into
// the block and lasts as long as it does.
std::string_view field(const std::array<std::uint8_t, kBlock>& block, std::size_t at, std::size_t len) {
    const char* p = reinterpret_cast<const char*>(block.data() + at);
    return {p, strnlen(p, len)};
}

// Reads a header number in one of two forms, told apart by the top bit of the first byte. Octal
// text may start with spaces and ends at the first other character: "00000001750" gives 1000. A
// field without digits gives nullopt rather than 0, so a blank size is refused.
std::optional<std::uint64_t> numeric_field(const std::array<std::uint8_t, kBlock>& block, std::size_t at,
                                           std::size_t len) {
    if (block[at] & 0x80) {
        // Base-256 for sizes beyond the octal field.
        std::uint64_t value = 0;
        for (std::size_t i = at + 1; i < at + len; ++i) {
            if (value >> 56) {
                return std::nullopt;
            }
            value = (value << 8) | block[i];
        }
        return value;
    }
    std::uint64_t value = 0;
    bool digits = false;
    for (std::size_t i = at; i < at + len; ++i) {
        const auto c = static_cast<char>(block[i]);
        if (c == ' ' && !digits) {
            continue;
        }
        if (c < '0' || c > '7') {
            break;
        }
        if (value >> 60) {
            return std::nullopt;
        }
        value = value * 8 + static_cast<std::uint64_t>(c - '0');
        digits = true;
    }
    if (!digits) {
        return std::nullopt;
    }
    return value;
}

// Reads tar entries one after another from the decompressed stream.
class TarReader {
public:
    explicit TarReader(GzipReader& gzip) : gzip_(gzip) {}

    // The next entry's header, or nullopt at the end of the archive.
    Result<std::optional<TarEntry>> next() {
        // Whatever the caller left unread of the last entry, plus its padding, is passed over
        // first, so a caller may ignore an entry or read it fully.
        if (auto skipped = skip(remaining_ + padding_); !skipped) {
            return std::unexpected(skipped.error());
        }
        remaining_ = padding_ = 0;
        std::string long_name;
        while (true) {
            std::array<std::uint8_t, kBlock> block{};
            auto got = gzip_.read(block);
            if (!got) {
                return std::unexpected(got.error());
            }
            if (*got == 0) {
                return std::optional<TarEntry>{};  // the stream ended between entries
            }
            if (*got != kBlock) {
                return std::unexpected(io_error("unexpected end of tar data inside an entry header"));
            }
            // A block of zeros marks the end of a tar archive; the first one is enough here. This
            // must come before the checksum test, which a zero block fails because its checksum
            // field has no digits.
            if (std::ranges::all_of(block, [](std::uint8_t b) { return b == 0; })) {
                return std::optional<TarEntry>{};
            }
            if (!checksum_matches(block)) {
                return std::unexpected(io_error("tar entry header checksum mismatch"));
            }
            auto size = numeric_field(block, 124, 12);
            if (!size) {
                return std::unexpected(io_error("tar entry header has an invalid size"));
            }
            TarEntry entry;
            entry.size = *size;
            entry.type = static_cast<char>(block[156]);
            const std::string_view magic = field(block, 257, 6);
            std::string name(field(block, 0, 100));
            if (magic.starts_with("ustar")) {
                const std::string_view prefix = field(block, 345, 155);
                if (!prefix.empty()) {
                    name = std::string(prefix) + "/" + name;
                }
            }
            // A name from a preceding long-name or extended header wins over the one in this
            // header, which may be cut to fit.
            entry.path = long_name.empty() ? name : long_name;
            remaining_ = entry.size;
            // Bytes up to the next block border: 1000 % 512 is 488, so 24 follow. The outer modulo
            // turns 512 into 0 for sizes that are already a multiple.
            padding_ = (kBlock - entry.size % kBlock) % kBlock;

            if (entry.type == 'L' || entry.type == 'x' || entry.type == 'g') {
                // Long-name and extended headers describe the entry that follows.
                if (entry.size > kMaxHeaderBytes) {
                    return std::unexpected(
                        io_error(fmt::format("tar extended header of {} bytes is over the limit of {}",
                                             entry.size, kMaxHeaderBytes)));
                }
                std::string data;
                if (auto read = read_all(data); !read) {
                    return std::unexpected(read.error());
                }
                if (entry.type == 'L') {
                    // Going through c_str() cuts the text at the first NUL, so a terminator stored
                    // with the name does not end up in the path.
                    long_name = std::string(data.c_str());
                } else if (entry.type == 'x') {
                    // Without a usable path record long_name stays as it was. Type g gets no
                    // branch: its data is read to move past it and then dropped.
                    if (auto path = pax_path(data)) {
                        long_name = *path;
                    }
                }
                if (auto skipped = skip(padding_); !skipped) {
                    return std::unexpected(skipped.error());
                }
                padding_ = 0;
                continue;
            }
            return std::optional<TarEntry>(std::move(entry));
        }
    }

    // Appends the rest of the current entry's data to `out`. The header's
    // size is not trusted for one large reservation: the data grows as it
    // arrives, and a member over the limit is refused before any of it.
    template <typename Container>
    Result<void> read_all(Container& out) {
        if (remaining_ > kMaxMemberBytes) {
            return std::unexpected(io_error(
                fmt::format("tar entry of {} bytes is over the limit of {}", remaining_, kMaxMemberBytes)));
        }
        constexpr std::uint64_t kChunk = 1 << 20;
        // A 2.5 MiB entry arrives in rounds of 1, 1 and 0.5 MiB. On success remaining_ is 0 and
        // next() has just the padding to pass over; on failure `out` keeps a partial tail.
        while (remaining_ > 0) {
            const auto want = static_cast<std::size_t>(std::min(remaining_, kChunk));
            const std::size_t old = out.size();
            out.resize(old + want);
            auto got = gzip_.read(std::span(reinterpret_cast<std::uint8_t*>(out.data()) + old, want));
            if (!got) {
                return std::unexpected(got.error());
            }
            if (*got != want) {
                return std::unexpected(io_error("unexpected end of tar data inside an entry"));
            }
            remaining_ -= want;
        }
        return {};
    }

    // Reads the decompressed stream to its end, so that the gzip trailer
    // (CRC and length) is checked and a damaged or cut archive is refused.
    Result<void> drain() {
        remaining_ = padding_ = 0;
        std::array<std::uint8_t, kBlock * 16> sink{};
        while (true) {
            auto got = gzip_.read(sink);
            if (!got) {
                return std::unexpected(got.error());
            }
            // GzipReader::read comes back short just at the end of the member, after zlib has
            // checked the trailer, so a short count here means success; damage shows up as an
            // error instead.
            if (*got < sink.size()) {
                return {};
            }
        }
    }

private:
    static bool checksum_matches(const std::array<std::uint8_t, kBlock>& block) {
        auto stored = numeric_field(block, 148, 8);
        if (!stored) {
            return false;
        }
        std::uint64_t sum = 0;
        for (std::size_t i = 0; i < kBlock; ++i) {
            // The sum is defined with the eight checksum bytes taken as spaces, so they add 8 * 32
            // = 256 whatever they hold.
            sum += (i >= 148 && i < 156) ? std::uint64_t{' '} : block[i];
        }
        return sum == *stored;
    }

    static std::optional<std::string> pax_path(std::string_view data) {
        // Records are "<length> <key>=<value>\n".
        while (!data.empty()) {
            const auto space = data.find(' ');
            if (space == std::string_view::npos) {
                return std::nullopt;
            }
            std::size_t length = 0;
            for (char c : data.substr(0, space)) {
                if (c < '0' || c > '9') {
                    return std::nullopt;
                }
                length = length * 10 + static_cast<std::size_t>(c - '0');
            }
            // The length counts the whole record, with its own digits, the space and the newline.
            // It must reach past the space and stay inside the data, or the substr calls below
            // would wrap or throw.
            if (length <= space + 1 || length > data.size()) {
                return std::nullopt;
            }
            // "19 path=a/enc.onnx\n" has its space at 2, so the record is the 15 characters from 3
            // on, without the newline.
            std::string_view record = data.substr(space + 1, length - space - 2);
            if (record.starts_with("path=")) {
                return std::string(record.substr(5));
            }
            data = data.substr(length);
        }
        return std::nullopt;
    }

    // The decompressed stream has no seek, so passing over data means decoding it into a sink.
    // Running out early is an error, unlike the end between entries that next() accepts.
    Result<void> skip(std::uint64_t count) {
        std::array<std::uint8_t, kBlock * 16> sink{};
        while (count > 0) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(count, sink.size()));
            auto got = gzip_.read(std::span(sink).first(want));
            if (!got) {
                return std::unexpected(got.error());
            }
            if (*got != want) {
                return std::unexpected(io_error("unexpected end of tar data inside an entry"));
            }
            count -= want;
        }
        return {};
    }

    GzipReader& gzip_;
    std::uint64_t remaining_ = 0;
    std::uint64_t padding_ = 0;
};

// Drops the directories so members match wherever the archive keeps them: "model/enc.onnx" gives
// "enc.onnx", "a/b/" gives "b", and a path of slashes alone gives an empty name.
std::string_view last_component(std::string_view path) {
    while (path.ends_with('/')) {
        path.remove_suffix(1);
    }
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Decodes each sequence instead of just checking byte patterns, because some overlong forms,
// surrogates and values above 0x10FFFF look well formed byte by byte. E2 82 AC, for example,
// builds 0x2, 0x82, then 0x20AC.
bool valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        std::size_t extra = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++p;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The lead byte is still at p, so extra + 1 bytes are needed; a sequence cut off by the
        // end of the text is refused before p[i] could read past it.
        if (static_cast<std::size_t>(end - p) <= extra) {
            return false;
        }
        for (std::size_t i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        // kMin[extra] is the smallest value that needs this many bytes: C0 80 decodes to 0, below
        // 0x80, and is refused as an overlong form.
        if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        p += extra + 1;
    }
    return true;
}

// Walks the archive once, in whatever order the members come, filling params as it goes. A failure
// drops what was collected, so callers get the finished result or an error.
Result<SieveParams> load(Source& source) {
    GzipReader gzip(source);
    TarReader tar(gzip);
    SieveParams params;
    while (true) {
        auto next = tar.next();
        if (!next) {
            return std::unexpected(vlmx::Error::wrap("Could not open model tar entry.", next.error()));
        }
        if (!next->has_value()) {
            // The tar end marker can come before the end of the gzip data, with the trailer still
            // unchecked when next() reports the end; params is therefore returned after drain()
            // has succeeded.
            if (auto drained = tar.drain(); !drained) {
                return std::unexpected(vlmx::Error::wrap("Could not open model tar entry.", drained.error()));
            }
            return params;
        }
        const TarEntry& entry = **next;
        const std::string_view name = last_component(entry.path);
        std::vector<std::uint8_t>* graph = name == "enc.onnx"       ? &params.encoder
                                           : name == "erb_dec.onnx" ? &params.erb_decoder
                                           : name == "df_dec.onnx"  ? &params.df_decoder
                                                                    : nullptr;
        if (graph != nullptr) {
            if (auto read = tar.read_all(*graph); !read) {
                return std::unexpected(read.error());
            }
        } else if (name == "config.ini") {
            std::string text;
            if (auto read = tar.read_all(text); !read) {
                return std::unexpected(
                    vlmx::Error::wrap("Could not load config from tar file.", read.error()));
            }
            if (!valid_utf8(text)) {
                return std::unexpected(vlmx::Error("Could not load config from tar file.")
                                           .caused_by("config.ini is not valid UTF-8"));
            }
            auto doc = IniDocument::parse(text);
            if (!doc) {
                return std::unexpected(
                    vlmx::Error("Could not load config from tar file.").caused_by(doc.error()));
            }
            params.config = std::move(*doc);
        } else if (name == "version.txt") {
            std::string text;
            if (!tar.read_all(text) || !valid_utf8(text)) {
                return std::unexpected(vlmx::Error("Could not read version.txt"));
            }
            vlmx::log::info(kLogSource, "Loading model with id: {}", vlmx::quoted(text));
        } else {
            // Not an error: the data stays unread and the following next() skips it. Plain
            // directory entries usually land here too.
            vlmx::log::warn(kLogSource, "Found non-matching item in model tar file: {}",
                            vlmx::quoted(entry.path));
        }
    }
}

}  // namespace

std::expected<SieveParams, vlmx::Error> SieveParams::from_bytes(std::span<const std::uint8_t> archive) {
    MemorySource source(archive);
    return load(source);
}

std::expected<SieveParams, vlmx::Error> SieveParams::from_file(const std::filesystem::path& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return std::unexpected(
            vlmx::Error("Could not open model tar file.").caused_by(std::generic_category().message(errno)));
    }
    // From here the source owns the handle, so it is closed on each way out of load.
    FileSource source(file);
    return load(source);
}

}  // namespace sievenet::runner
