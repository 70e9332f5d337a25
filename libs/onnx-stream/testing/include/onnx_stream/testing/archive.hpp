// Reads the graphs out of a gzip-compressed model tar file for tests and
// benchmarks (a small reader of our own; the product's archive reader
// lives elsewhere and is not needed here).
#pragma once
#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace onnx_stream::testing {

// Every regular-file entry, keyed by the last component of its path.
// Empty when the file cannot be read.
std::map<std::string, std::vector<std::byte>> read_model_archive(const std::filesystem::path& path);

}  // namespace onnx_stream::testing
