// A track file that a write error cut short: what reached the disk after
// the header may end inside a sample, and the header still holds the sizes
// of its last refresh (none at all in the first second).
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace audio_recorder {

// Rewrites the header of the closed file at `path` for the whole samples it
// holds and cuts off a partial last one; gives the number of samples. The
// header is rewritten in place, so a disk that is still full takes it.
std::expected<std::uint64_t, std::string> settle_cut_file(const std::filesystem::path& path);

}  // namespace audio_recorder
