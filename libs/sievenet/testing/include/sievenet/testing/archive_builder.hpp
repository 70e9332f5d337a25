// Builds small model archives inside tests: a POSIX tar stream of the given
// entries, compressed as one gzip member.
#pragma once
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace sievenet::testing {

struct TarFile {
    std::string path;
    std::string data;
};

inline std::vector<std::uint8_t> make_tar(const std::vector<TarFile>& files) {
    std::vector<std::uint8_t> out;
    for (const auto& file : files) {
        std::uint8_t header[512] = {};
        // A path longer than 100 bytes is cut to 100, and one that fills the field leaves no
        // terminating zero.
        std::memcpy(header, file.path.data(), std::min<std::size_t>(file.path.size(), 100));
        std::snprintf(reinterpret_cast<char*>(header + 100), 8, "%07o", 0644);
        std::snprintf(reinterpret_cast<char*>(header + 108), 8, "%07o", 0);
        std::snprintf(reinterpret_cast<char*>(header + 116), 8, "%07o", 0);
        std::snprintf(reinterpret_cast<char*>(header + 124), 12, "%011o",
                      static_cast<unsigned>(file.data.size()));
        std::snprintf(reinterpret_cast<char*>(header + 136), 12, "%011o", 0);
        header[156] = '0';
        // The literal is split after the zero byte because \000 written together would be read as
        // a single octal escape.
        std::memcpy(header + 257,
                    "ustar\0"
                    "00",
                    8);
        // The checksum is summed with its own eight bytes counted as spaces. The result takes six
        // octal digits and a zero, so the eighth byte stays a space; the largest possible sum, 512
        // * 255 = 130560, is octal 377000 and still fits.
        std::memset(header + 148, ' ', 8);
        unsigned sum = 0;
        for (std::uint8_t b : header) {
            sum += b;
        }
        std::snprintf(reinterpret_cast<char*>(header + 148), 8, "%06o", sum);
        out.insert(out.end(), header, header + 512);
        out.insert(out.end(), file.data.begin(), file.data.end());
        // Data is padded to a whole 512-byte block: 70000 bytes leave 368 over and get 144 zeros,
        // while 512 or 0 bytes get none.
        out.resize(out.size() + (512 - file.data.size() % 512) % 512, 0);
    }
    out.resize(out.size() + 1024, 0);
    return out;
}

inline std::vector<std::uint8_t> gzip(const std::vector<std::uint8_t>& data) {
    z_stream s{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
    if (deflateInit2(&s, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    std::vector<std::uint8_t> out(deflateBound(&s, data.size()) + 64);
    s.next_in = const_cast<Bytef*>(data.data());
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    // The whole input goes through one call, which the size from deflateBound makes possible; a
    // result other than Z_STREAM_END throws.
    if (deflate(&s, Z_FINISH) != Z_STREAM_END) {
        throw std::runtime_error("deflate");
    }
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

inline std::vector<std::uint8_t> make_archive(const std::vector<TarFile>& files) {
    return gzip(make_tar(files));
}

}  // namespace sievenet::testing
