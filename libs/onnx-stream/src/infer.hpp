// Shape inference and constant folding for one concrete length of the time
// axis. Every value ends up either constant (folded) or computed at run
// time with a known float shape.
#pragma once
#include <cstdint>
#include <vector>

#include "graph.hpp"
#include "tensor.hpp"

namespace onnx_stream::detail {

struct ValueInfo {
    bool known = false;
    TensorPtr constant;  // set when the value is folded
    Shape shape;
    DType dtype = DType::Float;
};

using Values = std::vector<ValueInfo>;

// `frames` replaces every time axis of the declared inputs.
Result<Values> infer(const Graph& g, std::int64_t frames);

// Operators whose run-time work is moving elements: their output element k
// is an element of one input, or a fill value.
bool is_structural(const std::string& op);
// Operators whose run-time output is the input's data under a new shape.
bool is_view(const std::string& op);

// For a structural node: src[k] = (input << kMapShift) | flat index, or -1
// for the fill value (Pad).
inline constexpr int kMapShift = 40;
struct IndexMap {
    Shape shape;
    std::vector<std::int64_t> src;
    float fill = 0;
};
Result<IndexMap> structural_map(const Node& n, const Values& vals, std::int64_t opset);

}  // namespace onnx_stream::detail
