// Test helpers: files, NumPy arrays, the graph declarations of the three
// noise-model graphs, and comparisons.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "onnx_stream/model.hpp"

namespace onnx_stream::testing {

inline std::vector<std::byte> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::byte> out(chars.size());
    if (!chars.empty()) std::memcpy(out.data(), chars.data(), chars.size());
    return out;
}

struct Npy {
    std::vector<std::int64_t> shape;
    std::vector<float> data;
};

// Little-endian float32, C order: all the reference files are.
inline Npy read_npy(const std::filesystem::path& path) {
    const auto bytes = read_bytes(path);
    Npy r;
    if (bytes.size() < 10) return r;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t header_len =
        p[6] == 1 ? std::size_t(p[8]) | (std::size_t(p[9]) << 8)
                  : std::size_t(p[8]) | (std::size_t(p[9]) << 8) | (std::size_t(p[10]) << 16);
    const std::size_t start = (p[6] == 1 ? 10 : 12) + header_len;
    const std::string header(reinterpret_cast<const char*>(p), start);
    const auto open = header.find('(', header.find("shape"));
    const auto close = header.find(')', open);
    std::string dims = header.substr(open + 1, close - open - 1);
    std::size_t pos = 0;
    while (pos < dims.size()) {
        while (pos < dims.size() && (dims[pos] == ' ' || dims[pos] == ',')) ++pos;
        if (pos >= dims.size()) break;
        std::size_t used = 0;
        r.shape.push_back(std::stoll(dims.substr(pos), &used));
        pos += used;
    }
    r.data.resize((bytes.size() - start) / 4);
    std::memcpy(r.data.data(), bytes.data() + start, r.data.size() * 4);
    return r;
}

// Declarations of the three graphs of a noise model with `ch` convolution
// channels (32 ERB bands, 96 filtered bins, one audio channel).
inline GraphSpec encoder_spec() {
    return {{{"feat_erb", {1, 1, kTime, 32}}, {"feat_spec", {1, 2, kTime, 96}}},
            {"e0", "e1", "e2", "e3", "emb", "c0", "lsnr"},
            OutputReduction::None};
}
inline GraphSpec erb_decoder_spec(std::int64_t ch, OutputReduction reduction = OutputReduction::None) {
    return {{{"emb", {1, kTime, 32 * ch / 4}},
             {"e3", {1, ch, kTime, 8}},
             {"e2", {1, ch, kTime, 8}},
             {"e1", {1, ch, kTime, 16}},
             {"e0", {1, ch, kTime, 32}}},
            {},
            reduction};
}
inline GraphSpec df_decoder_spec(std::int64_t ch) {
    return {{{"emb", {1, kTime, 32 * ch / 4}}, {"c0", {1, ch, kTime, 96}}}, {"coefs"}, OutputReduction::None};
}

// Largest |a - b| / max(1, |b|) (relative for large values, absolute near 0).
inline double max_rel_diff(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return INFINITY;
    double worst = 0;
    for (std::size_t k = 0; k < a.size(); ++k) {
        const double d = std::fabs(double(a[k]) - double(b[k])) / std::max(1.0, std::fabs(double(b[k])));
        if (!(d <= worst)) worst = std::isnan(d) ? INFINITY : d;
    }
    return worst;
}

// One frame `t` of a [.., S, ..] tensor whose time axis is `axis`.
inline std::vector<float> frame_of(const std::vector<float>& all, const std::vector<std::int64_t>& shape,
                                   std::size_t axis, std::int64_t t) {
    std::size_t outer = 1, inner = 1;
    for (std::size_t k = 0; k < axis; ++k) outer *= static_cast<std::size_t>(shape[k]);
    for (std::size_t k = axis + 1; k < shape.size(); ++k) inner *= static_cast<std::size_t>(shape[k]);
    const std::size_t frames = static_cast<std::size_t>(shape[axis]);
    std::vector<float> out;
    for (std::size_t o = 0; o < outer; ++o)
        for (std::size_t q = 0; q < inner; ++q)
            out.push_back(all[(o * frames + static_cast<std::size_t>(t)) * inner + q]);
    return out;
}

// Product of the dimensions, -1 standing for the time axis (so a declared
// shape gives minus the size of one frame).
inline std::int64_t numel_of(const std::vector<std::int64_t>& shape) {
    std::int64_t n = 1;
    for (auto d : shape) n *= d;
    return n;
}

inline std::size_t time_axis(const TensorSpec& spec) {
    for (std::size_t k = 0; k < spec.shape.size(); ++k)
        if (spec.shape[k] == kTime) return k;
    return 0;
}

inline std::vector<std::int64_t> with_frames(const TensorSpec& spec, std::int64_t frames) {
    auto s = spec.shape;
    for (auto& d : s)
        if (d == kTime) d = frames;
    return s;
}

}  // namespace onnx_stream::testing
