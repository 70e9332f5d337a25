/*
 * Unpacks a gzip stream in memory, walks the tar inside it, and repairs the checksum of an edited
 * header. gunzip gives the text that read_tar walks, and the header offsets read_tar records are
 * what fix_checksum expects. Bad input gives an empty or shorter result, not an error.
 */
#include "tar.hpp"

#include <zlib.h>

#include <cstdio>
#include <cstring>

namespace model_fuzz {

namespace {

constexpr std::size_t kBlock = 512;

// Leading spaces are skipped and the first other character that is not an octal digit ends the
// number: "00000001750" and a NUL give 1000. Twelve digits make at most 36 bits, so the size field
// cannot overflow.
std::uint64_t octal(std::string_view field) {
    std::uint64_t v = 0;
    for (char c : field) {
        if (c == ' ' && v == 0) continue;
        if (c < '0' || c > '7') break;
        v = v * 8 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

// A field filled to its last byte has no NUL; the whole field is then the text.
std::string_view cstr(std::string_view field) {
    return field.substr(0, std::min(field.find('\0'), field.size()));
}

}  // namespace

std::string gunzip(std::span<const std::uint8_t> bytes) {
    z_stream s{};
    // Adding 16 to the window bits makes zlib accept the gzip format only.
    if (inflateInit2(&s, 16 + MAX_WBITS) != Z_OK) return {};
    std::string out;
    s.next_in = const_cast<Bytef*>(bytes.data());
    s.avail_in = static_cast<uInt>(bytes.size());
    char buffer[1 << 16];
    int rc = Z_OK;
    while (rc == Z_OK) {
        s.next_out = reinterpret_cast<Bytef*>(buffer);
        s.avail_out = sizeof buffer;
        rc = inflate(&s, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - s.avail_out);
    }
    inflateEnd(&s);
    // zlib reports the end of the stream only after the CRC and length have matched. A cut stream
    // runs out of input, leaves the loop with an error code, and its partial output is dropped.
    return rc == Z_STREAM_END ? out : std::string{};
}

TarListing read_tar(std::string_view tar) {
    TarListing listing;
    std::size_t at = 0;
    while (at + kBlock <= tar.size()) {
        const std::string_view header = tar.substr(at, kBlock);
        if (header.find_first_not_of('\0') == std::string_view::npos) break;
        // Recorded before the type and size are looked at, so directories and a last entry with a
        // cut body have an offset but no member.
        listing.header_offsets.push_back(at);
        const std::uint64_t size = octal(header.substr(124, 12));
        const char type = header[156];
        std::string name(cstr(header.substr(0, 100)));
        const std::string_view prefix = cstr(header.substr(345, 155));
        if (header.substr(257, 5) == "ustar" && !prefix.empty()) name = std::string(prefix) + "/" + name;
        const std::size_t body = at + kBlock;
        if (body + size > tar.size()) break;
        if (type == '0' || type == '\0')
            listing.members.push_back({name, std::string(tar.substr(body, size))});
        // Contents are padded to whole blocks: 1000 bytes take (1000 + 511) / 512 = 2 blocks, 1024
        // bytes.
        at = body + (size + kBlock - 1) / kBlock * kBlock;
    }
    return listing;
}

void fix_checksum(std::string& tar, std::size_t at) {
    // The sum is defined with its own field read as eight spaces, so they are filled in first.
    std::memset(tar.data() + at + 148, ' ', 8);
    unsigned sum = 0;
    for (std::size_t i = 0; i < kBlock; ++i) sum += static_cast<unsigned char>(tar[at + i]);
    char field[8];
    std::snprintf(field, sizeof field, "%06o", sum);
    // Six digits and the NUL are copied and the eighth byte stays a space. The largest sum, 512 *
    // 255 = 130560, is 377000 in octal, so six digits are enough.
    std::memcpy(tar.data() + at + 148, field, 7);
}

}  // namespace model_fuzz
