// One prepared network graph in streaming form, as the runner drives it: fill
// the input frames, run, read the output frames. The production form wraps
// the ONNX executor; tests may hand the runner scripted graphs instead.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>

#include "onnx_stream/model.hpp"
#include "vlmx/error.hpp"

namespace sievenet::runner {

class StreamingGraph {
public:
    virtual ~StreamingGraph() = default;
    // Frame buffers, in the order the graph was declared with; their
    // addresses stay the same for the life of the graph.
    virtual std::span<float> input(std::size_t i) = 0;
    virtual std::span<const float> output(std::size_t i) const = 0;
    // Consumes one frame per input; must not allocate.
    virtual std::expected<void, vlmx::Error> run() = 0;
};

// Prepares a graph from its bytes with the declared inputs and outputs.
using GraphLoader = std::function<std::expected<std::unique_ptr<StreamingGraph>, vlmx::Error>(
    std::span<const std::uint8_t> bytes, const onnx_stream::GraphSpec& spec)>;

// Streaming graphs on the ONNX executor.
GraphLoader onnx_graph_loader();

}  // namespace sievenet::runner
