// Checked parameters of the operators whose work happens at run time,
// derived once from a node and its input shapes. Shape inference and the
// planner both use them, so that the two never disagree.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "graph.hpp"
#include "tensor.hpp"

namespace onnx_stream::detail {

// Conv and ConvTranspose over 1 or 2 spatial axes, always seen as 2-D
// (a 1-D convolution has height 1).
struct ConvParams {
    bool transpose = false;
    int spatial = 2;
    std::int64_t n = 0, c_in = 0, h = 0, w = 0;
    std::int64_t c_out = 0, kh = 1, kw = 1, group = 1;
    std::int64_t sh = 1, sw = 1, dh = 1, dw = 1;
    std::int64_t pt = 0, pl = 0, pb = 0, pr = 0;
    std::int64_t oph = 0, opw = 0;  // ConvTranspose output_padding
    std::int64_t oh = 0, ow = 0;
    Shape out_shape;
};
Result<ConvParams> conv_params(const Node& node, const Shape& x, const Shape& w, const Shape* bias,
                               bool transpose);

struct GruParams {
    std::int64_t seq = 0, batch = 0, input = 0, hidden = 0;
    bool linear_before_reset = false;
    bool has_bias = false, has_initial_h = false;
    Shape y_shape, yh_shape;
};
Result<GruParams> gru_params(const Node& node, const std::vector<const Shape*>& in);

// numpy matmul: batch axes broadcast, the last two multiply.
struct MatMulParams {
    Shape out_shape;
    std::int64_t m = 0, k = 0, n = 0;
    Shape batch;                               // broadcast batch shape
    std::vector<std::int64_t> a_batch_stride;  // per batch axis, in matrices (0: broadcast)
    std::vector<std::int64_t> b_batch_stride;
};
Result<MatMulParams> matmul_params(const Node& node, const Shape& a, const Shape& b);

// Einsum of one or two operands without ellipsis.
struct EinsumParams {
    std::vector<std::string> in_terms;
    std::string out_term;
    std::vector<std::int64_t> letter_size;  // by letter, 'a'..'z','A'..'Z'
    Shape out_shape;
};
Result<EinsumParams> einsum_params(const Node& node, const std::vector<const Shape*>& in);

struct ReduceParams {
    std::vector<bool> reduced;  // by input axis
    bool keepdims = true;
    Shape out_shape;
};
Result<ReduceParams> reduce_params(const Node& node, const Shape& x, const Tensor* axes_input);

// numpy broadcasting of two shapes.
Result<Shape> broadcast_shapes(const Node& node, const Shape& a, const Shape& b);

int letter_index(char c);

}  // namespace onnx_stream::detail
