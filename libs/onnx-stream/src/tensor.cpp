#include "tensor.hpp"

#include <fmt/format.h>

namespace onnx_stream::detail {

std::int64_t numel(const Shape& shape) {
    std::int64_t n = 1;
    for (auto d : shape) n *= d;
    return n;
}

std::string shape_text(const Shape& shape) {
    std::string s = "[";
    for (std::size_t k = 0; k < shape.size(); ++k) {
        if (k) s += ", ";
        s += shape[k] < 0 ? std::string("S") : fmt::format("{}", shape[k]);
    }
    return s + "]";
}

std::vector<std::int64_t> strides_of(const Shape& shape) {
    std::vector<std::int64_t> st(shape.size(), 1);
    for (std::size_t k = shape.size(); k-- > 1;) st[k - 1] = st[k] * shape[k];
    return st;
}

}  // namespace onnx_stream::detail
