/*
 * Shape helpers: element counts, strides and the text of shapes in messages, where sizes near the
 * length set by a live TimeDisplay are written relative to S.
 */
#include "tensor.hpp"

#include <fmt/format.h>

namespace onnx_stream::detail {

std::int64_t numel(const Shape& shape) {
    std::int64_t n = 1;
    for (auto d : shape) n *= d;
    return n;
}

namespace {
// Per thread, so loads running in parallel do not change each other's messages.
thread_local std::int64_t display_frames = 0;
}

TimeDisplay::TimeDisplay(std::int64_t frames) : saved_(display_frames) { display_frames = frames; }
TimeDisplay::~TimeDisplay() { display_frames = saved_; }

std::string shape_text(const Shape& shape) {
    std::string s = "[";
    for (std::size_t k = 0; k < shape.size(); ++k) {
        if (k) s += ", ";
        const std::int64_t d = shape[k];
        // With a length of 100, 102 reads S+2 and 108 stays 108.
        const std::int64_t off = d - display_frames;
        if (d < 0)
            s += "S";
        else if (display_frames > 0 && off == 0)
            s += "S";
        else if (display_frames > 0 && off > -8 && off < 8)
            s += fmt::format("S{:+}", off);
        else
            s += fmt::format("{}", d);
    }
    return s + "]";
}

std::vector<std::int64_t> strides_of(const Shape& shape) {
    std::vector<std::int64_t> st(shape.size(), 1);
    // [2, 3, 4] gives [12, 4, 1].
    for (std::size_t k = shape.size(); k-- > 1;) st[k - 1] = st[k] * shape[k];
    return st;
}

}  // namespace onnx_stream::detail
