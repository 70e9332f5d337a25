// Just enough of gzip and tar to take a model archive apart; the test
// archive builder puts changed copies back together.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace model_fuzz {

struct Member {
    std::string name;
    std::string data;
};

// The whole gzip member decompressed; empty when it is not gzip.
std::string gunzip(std::span<const std::uint8_t> bytes);

// The regular files of a tar stream, and where each header starts.
struct TarListing {
    std::vector<Member> members;
    std::vector<std::size_t> header_offsets;
};
TarListing read_tar(std::string_view tar);

// Recomputes the checksum of the 512-byte header at `at`.
void fix_checksum(std::string& tar, std::size_t at);

}  // namespace model_fuzz
