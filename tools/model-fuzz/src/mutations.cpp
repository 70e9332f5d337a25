/*
 * Makes one damaged copy of an archive per call, with a line of text saying what was done to it.
 * mutate picks the function for the kind. Bit flips and cuts work on the compressed bytes
 * directly, the tar header damage edits the unpacked tar and compresses it again, and the other
 * two edit a copy of the member list and have repack build a new archive. The original is only
 * read, so damage does not add up from case to case; the random generator is the one state that
 * moves on between calls.
 */
#include "mutations.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "sievenet/testing/archive_builder.hpp"

namespace model_fuzz {

namespace {

// The gzip header's fixed part: its time stamp and system byte are not
// covered by any check, so flips start after it.
constexpr std::size_t kGzipHeader = 10;

// Both ends are included, and lo must not exceed hi. Callers that index a container pass size() -
// 1 as hi, so the container must not be empty.
std::size_t pick(std::mt19937_64& rng, std::size_t lo, std::size_t hi) {
    return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
}

// Only names and contents are handed to the builder, so owner, mode and time from the old headers
// are not carried over, and entries that read_tar did not list as regular files are left out.
std::vector<std::uint8_t> repack(const std::vector<Member>& members) {
    std::vector<sievenet::testing::TarFile> files;
    for (const Member& m : members) files.push_back({m.name, m.data});
    return sievenet::testing::make_archive(files);
}

Mutant bit_flips(const Original& o, std::mt19937_64& rng) {
    Mutant m{o.compressed, ""};
    // The draws from rng must keep their order and number: adding or dropping one changes every
    // later case of a run with the same seed.
    const std::size_t flips = pick(rng, 1, 8);
    for (std::size_t i = 0; i < flips; ++i) {
        // One flip in four lands in the trailer (CRC and length).
        const std::size_t at = pick(rng, 0, 3) == 0 ? m.bytes.size() - 1 - pick(rng, 0, 7)
                                                    : pick(rng, kGzipHeader, m.bytes.size() - 1);
        const unsigned bit = static_cast<unsigned>(pick(rng, 0, 7));
        m.bytes[at] ^= static_cast<std::uint8_t>(1u << bit);
        m.what += fmt::format("{}bit {} of byte {}", i ? ", " : "flipped ", bit, at);
    }
    return m;
}

// At least one byte goes in either branch, so the result is never the whole stream, and it can be
// empty. Taking up to 16 bytes off cannot wrap below zero, because a gzip header and trailer alone
// make 18 bytes.
Mutant cut(const Original& o, std::mt19937_64& rng) {
    // Half the cuts take only a few bytes off the end.
    const std::size_t keep =
        pick(rng, 0, 1) == 0 ? o.compressed.size() - pick(rng, 1, 16) : pick(rng, 0, o.compressed.size() - 1);
    return {std::vector<std::uint8_t>(o.compressed.begin(),
                                      o.compressed.begin() + static_cast<std::ptrdiff_t>(keep)),
            fmt::format("cut to {} of {} bytes", keep, o.compressed.size())};
}

Mutant tar_header(const Original& o, std::mt19937_64& rng) {
    std::string tar = o.tar;
    const std::size_t header = o.listing.header_offsets[pick(rng, 0, o.listing.header_offsets.size() - 1)];
    // The fields that steer the reader: name, size, type, magic and prefix.
    constexpr std::array<std::pair<std::size_t, std::size_t>, 5> kFields = {
        {{0, 100}, {124, 12}, {156, 1}, {257, 8}, {345, 155}}};
    // Each pair is an offset inside the header and a length. For a header at 1024, the pair {124,
    // 12} puts the changes on bytes 1148 to 1159 of the tar.
    const auto [start, length] = kFields[pick(rng, 0, kFields.size() - 1)];
    const std::size_t changes = pick(rng, 1, 4);
    for (std::size_t i = 0; i < changes; ++i) {
        tar[header + start + pick(rng, 0, length - 1)] = static_cast<char>(pick(rng, 0, 255));
    }
    const bool fixed = pick(rng, 0, 1) == 1;
    // This must follow the changes, as the sum covers them. With a fresh checksum a reader that
    // verifies it goes on to the damaged field; with the stale one it can stop at the checksum, so
    // both paths get cases.
    if (fixed) fix_checksum(tar, header);
    // Compressing the edited tar anew gives a stream whose own CRC and length match, so the gzip
    // layer does not hide the tar damage.
    auto bytes = sievenet::testing::gzip(std::vector<std::uint8_t>(tar.begin(), tar.end()));
    return {std::move(bytes), fmt::format("changed {} bytes of the field at {} of the tar header at {}{}",
                                          changes, start, header, fixed ? " (checksum fixed)" : "")};
}

Mutant config_value(const Original& o, std::mt19937_64& rng) {
    static constexpr std::array<std::string_view, 11> kKeys = {
        "sr",           "fft_size",       "hop_size", "nb_erb",           "nb_df",   "df_order",
        "df_lookahead", "conv_lookahead", "conv_ch",  "min_nb_erb_freqs", "norm_tau"};
    // Besides plain numbers there are negative, signed, exponent, non-numeric and empty forms, and
    // 18446744073709551616, which is 2^64 and so one more than a 64-bit unsigned integer holds.
    static constexpr std::array<std::string_view, 15> kValues = {"0",
                                                                 "1",
                                                                 "3",
                                                                 "-1",
                                                                 "240",
                                                                 "960",
                                                                 "4097",
                                                                 "1000000",
                                                                 "1e9",
                                                                 "1000000000",
                                                                 "18446744073709551616",
                                                                 "99999999999",
                                                                 "nan",
                                                                 "",
                                                                 "+0"};
    std::vector<Member> members = o.listing.members;
    const std::string_view key = kKeys[pick(rng, 0, kKeys.size() - 1)];
    const std::string_view value = kValues[pick(rng, 0, kValues.size() - 1)];
    for (Member& member : members) {
        if (!member.name.ends_with("config.ini")) continue;
        // The newline in front ties the match to the start of a line, so a key that is the tail of
        // a longer key is not taken for it.
        const std::string line = fmt::format("\n{} = ", key);
        const std::size_t at = member.data.find(line);
        if (at == std::string::npos) continue;
        // The search starts after the newline that belongs to the match, or it would find that one
        // again.
        const std::size_t end = member.data.find('\n', at + 1);
        // Only the value is replaced. In "\nsr = 48000\n" the match is at 0 and 6 long and the
        // line ends at 11, so 11 - 0 - 6 = 5 characters go. On a last line without a newline, end
        // is npos and the huge count is clamped to the end of the text.
        member.data.replace(at + line.size(), end - at - line.size(), value);
    }
    return {repack(members), fmt::format("config {} = \"{}\"", key, value)};
}

Mutant graph_bytes(const Original& o, std::mt19937_64& rng) {
    std::vector<Member> members = o.listing.members;
    // These point into members, which must not grow or be reordered while they are in use; edits
    // through them are what repack sees.
    std::vector<Member*> graphs;
    for (Member& m : members) {
        // Empty graphs are passed over because the cases below use size() - 1 as an upper bound.
        if (m.name.ends_with(".onnx") && !m.data.empty()) graphs.push_back(&m);
    }
    Member& g = *graphs[pick(rng, 0, graphs.size() - 1)];
    std::string what;
    switch (pick(rng, 0, 2)) {
        case 0: {
            const std::size_t n = pick(rng, 1, 16);
            for (std::size_t i = 0; i < n; ++i)
                g.data[pick(rng, 0, g.data.size() - 1)] = static_cast<char>(pick(rng, 0, 255));
            what = fmt::format("changed {} bytes of {}", n, g.name);
            break;
        }
        case 1: {
            const std::size_t keep = pick(rng, 0, g.data.size() - 1);
            g.data.resize(keep);
            what = fmt::format("cut {} to {} bytes", g.name, keep);
            break;
        }
        default: {
            // A run of 0xFF makes the largest varints: sizes and counts near 2^64.
            const std::size_t at = pick(rng, 0, g.data.size() - 1);
            // The run is clipped at the end of the graph: 8 bytes wanted at 97 of 100 become 3.
            const std::size_t n = std::min<std::size_t>(pick(rng, 4, 10), g.data.size() - at);
            std::fill_n(g.data.begin() + static_cast<std::ptrdiff_t>(at), n, '\xff');
            what = fmt::format("wrote {} bytes of 0xff at {} of {}", n, at, g.name);
        }
    }
    return {repack(members), what};
}

}  // namespace

std::string_view kind_name(Kind kind) {
    switch (kind) {
        case Kind::BitFlips:
            return "bit flips";
        case Kind::Cut:
            return "cut";
        case Kind::TarHeader:
            return "tar header";
        case Kind::ConfigValue:
            return "config value";
        case Kind::GraphBytes:
            return "graph bytes";
    }
    return "?";
}

// A new Kind needs a case here and in kind_name, and an entry in kKinds, or the fuzzer does not
// produce it.
Mutant mutate(Kind kind, const Original& original, std::mt19937_64& rng) {
    switch (kind) {
        case Kind::BitFlips:
            return bit_flips(original, rng);
        case Kind::Cut:
            return cut(original, rng);
        case Kind::TarHeader:
            return tar_header(original, rng);
        case Kind::ConfigValue:
            return config_value(original, rng);
        case Kind::GraphBytes:
            return graph_bytes(original, rng);
    }
    // Reached only for a value outside the enum.
    return {original.compressed, "unchanged"};
}

}  // namespace model_fuzz
