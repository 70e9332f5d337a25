// The run-time steps. Each reads and writes fixed places of the run buffer
// (or constants it was built with) and allocates nothing when it runs.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "params.hpp"
#include "program.hpp"

namespace onnx_stream::detail {

std::unique_ptr<Step> make_copy(Ref src, std::size_t dst, std::size_t n);

// dst[k] = srcs[which[k]][idx[k]], or `fill` where idx[k] is kFill.
inline constexpr std::uint32_t kFill = 0xffffffffu;
std::unique_ptr<Step> make_gather(std::vector<Ref> srcs, std::vector<std::uint32_t> idx,
                                  std::vector<std::uint8_t> which, float fill, std::size_t dst);

// The streaming form of a Pad in front of the time axis: `window` holds
// outer x frames x inner values; each run drops the oldest frame and puts
// the new (padded) frame last. frame_map maps the new frame's outer x inner
// values to the input, kFill for padding.
std::unique_ptr<Step> make_history(Ref src, std::size_t window, std::size_t outer, std::size_t frames,
                                   std::size_t inner, std::vector<std::uint32_t> frame_map, float fill);

enum class Unary : std::uint8_t { Relu, Sigmoid, Tanh };
std::unique_ptr<Step> make_unary(Unary op, Ref src, std::size_t dst, std::size_t n);

// Add or Mul with numpy broadcasting; a_map/b_map are empty when that side
// has the output's shape, or map every output element to its source.
std::unique_ptr<Step> make_binary(bool mul, Ref a, Ref b, std::size_t dst, std::size_t n, std::size_t a_size,
                                  std::size_t b_size, std::vector<std::uint32_t> a_map,
                                  std::vector<std::uint32_t> b_map);

// cols: scratch of conv_cols_floats(p) floats (unused when that is 0).
std::size_t conv_cols_floats(const ConvParams& p);
std::unique_ptr<Step> make_conv(const ConvParams& p, const Tensor& w, const Tensor* bias, Ref x,
                                std::size_t dst, std::size_t cols);
std::unique_ptr<Step> make_conv_transpose(const ConvParams& p, const Tensor& w, const Tensor* bias, Ref x,
                                          std::size_t dst);

std::unique_ptr<Step> make_matmul(const MatMulParams& p, Ref a, Ref b, const Tensor* b_const,
                                  std::size_t dst);

// Einsum scratch: einsum_scratch_floats() floats at `scratch`.
struct EinsumPlan;
Result<std::shared_ptr<EinsumPlan>> plan_einsum(const Node& n, const EinsumParams& p,
                                                const std::vector<const Shape*>& in);
std::size_t einsum_scratch_floats(const EinsumPlan& plan);
std::unique_ptr<Step> make_einsum(std::shared_ptr<EinsumPlan> plan, std::vector<Ref> in, std::size_t dst,
                                  std::size_t scratch);

// GRU: `h` is the hidden state (batch x hidden floats; in the state area
// when streaming), `scratch` gru_scratch_floats() floats. yh may be absent.
std::size_t gru_scratch_floats(const GruParams& p);
std::unique_ptr<Step> make_gru(const GruParams& p, const Tensor& w, const Tensor& r, const Tensor* b, Ref x,
                               std::size_t y, const std::size_t* yh, std::size_t h, bool h_from_initial,
                               const Tensor* h0, std::size_t scratch);

std::unique_ptr<Step> make_reduce(bool max, Ref src, std::size_t dst, std::size_t out_size,
                                  std::vector<std::uint32_t> out_index);

}  // namespace onnx_stream::detail
