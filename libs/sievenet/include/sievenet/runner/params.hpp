// A deep-filtering model archive in memory: the three graphs as raw bytes and
// the parsed configuration. Loaded once when a suppressor is built, never on
// the processing thread.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <vector>

#include "sievenet/ini.hpp"
#include "vlmx/error.hpp"

namespace sievenet::runner {

struct SieveParams {
    std::vector<std::uint8_t> encoder;      // enc.onnx, empty if the archive has none
    std::vector<std::uint8_t> erb_decoder;  // erb_dec.onnx
    std::vector<std::uint8_t> df_decoder;   // df_dec.onnx
    IniDocument config;                     // config.ini, empty if none

    // A whole gzip-compressed tar archive held by the caller; the graphs are
    // copied out. Missing members are not an error here: the runner refuses
    // what it cannot build.
    static std::expected<SieveParams, vlmx::Error> from_bytes(std::span<const std::uint8_t> archive);
    // The same, streamed from a file.
    static std::expected<SieveParams, vlmx::Error> from_file(const std::filesystem::path& path);
};

}  // namespace sievenet::runner
