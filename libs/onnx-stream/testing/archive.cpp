/*
 * Inflates the whole archive into memory with zlib, then walks its 512-byte tar headers and copies
 * out the regular files. A read error or an entry cut short ends the walk, and what was found so
 * far is returned.
 */
#include "onnx_stream/testing/archive.hpp"

#include <zlib.h>

#include <cstring>

namespace onnx_stream::testing {

std::map<std::string, std::vector<std::byte>> read_model_archive(const std::filesystem::path& path) {
    std::map<std::string, std::vector<std::byte>> entries;
    gzFile f = gzopen(path.c_str(), "rb");
    if (!f) return entries;
    std::vector<std::byte> tar;
    std::byte chunk[1 << 16];
    int n;
    while ((n = gzread(f, chunk, sizeof chunk)) > 0) tar.insert(tar.end(), chunk, chunk + n);
    gzclose(f);
    std::size_t pos = 0;
    while (pos + 512 <= tar.size()) {
        const char* h = reinterpret_cast<const char*>(tar.data() + pos);
        // The archive ends with zero blocks, so an empty name stops the walk.
        if (h[0] == '\0') break;
        const std::string name(h, strnlen(h, 100));
        const std::string prefix(h + 345, strnlen(h + 345, 155));
        // Sizes are stored as octal text.
        const std::size_t size = std::strtoull(std::string(h + 124, 12).c_str(), nullptr, 8);
        const char type = h[156];
        pos += 512;
        if (pos + size > tar.size()) break;
        if (type == '0' || type == '\0') {
            const std::string full = prefix.empty() ? name : prefix + "/" + name;
            const auto slash = full.find_last_of('/');
            // Entries with the same file name in different directories collide, and the later one
            // wins.
            entries[slash == std::string::npos ? full : full.substr(slash + 1)] =
                std::vector<std::byte>(tar.begin() + static_cast<std::ptrdiff_t>(pos),
                                       tar.begin() + static_cast<std::ptrdiff_t>(pos + size));
        }
        // Data is padded to full blocks: 513 bytes take 1024.
        pos += (size + 511) / 512 * 512;
    }
    return entries;
}

}  // namespace onnx_stream::testing
