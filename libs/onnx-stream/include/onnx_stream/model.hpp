// A small ONNX executor for float32 graphs with one symbolic time axis S.
//
// A graph is loaded once from its bytes (slow: parsing, shape inference,
// constant folding, the streaming check) and can then run in two ways:
//   - whole sequence: every input holds T frames (S = T), one call;
//   - streaming: a `Stream` takes one frame per input per run() and keeps
//     what the graph needs of earlier frames (the frames a time-axis Pad
//     adds in front, the hidden state of every GRU) between runs.
// Both give the same numbers for the same frames. A graph that mixes
// frames in any other way is refused at load time.
//
// Operators (standard domain, operator sets 7 to 13, ONNX semantics): Add,
// Cast, Concat, Constant, ConstantOfShape, Conv, ConvTranspose, Einsum,
// GRU, Gather, MatMul, Mul, Pad, ReduceMax, ReduceSum, Relu, Reshape,
// Shape, Sigmoid, Slice, Squeeze, Tanh, Transpose, Unsqueeze.
//
// Threads: a `Model` is immutable after load and may be shared. A `Stream`
// belongs to one thread at a time; run() takes no lock and allocates
// nothing (every buffer is planned when the stream is made).
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace onnx_stream {

// Every failure of loading or running, with a text meant for people.
class Error {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}
    const std::string& message() const { return message_; }

private:
    std::string message_;
};

template <typename T>
using Result = std::expected<T, Error>;

// A dimension of a declared shape: a fixed size, or `kTime` for S.
using Dim = std::int64_t;
inline constexpr Dim kTime = -1;

// A graph input the caller declares: its name and float32 shape, with
// exactly one `kTime` axis (shared by all inputs of the graph).
struct TensorSpec {
    std::string name;
    std::vector<Dim> shape;
};

// What is appended after the (single) selected output: a reduction over
// axis 0 that keeps the axis. Max appends a ReduceMax node
// "reduce_mask_max"; Mean appends ReduceSum "reduce_mask_sum" and a Mul
// "reduce_mask_div_ch" by a 1x1x1x1 constant 1/(size of axis 0).
enum class OutputReduction : std::uint8_t { None = 0, Max = 1, Mean = 2 };

// How to load a graph. Inputs are declared in the order the caller will
// address them; every graph input must be declared. `outputs` selects
// graph outputs by name in order (empty: the graph's own outputs, in the
// graph's order); graph outputs not selected are dropped.
struct GraphSpec {
    std::vector<TensorSpec> inputs;
    std::vector<std::string> outputs;
    OutputReduction reduction = OutputReduction::None;
};

class Stream;
struct CompiledGraph;

// A loaded, checked graph. Cheap to copy (the weights are shared).
class Model {
public:
    // Errors: bytes that are not an ONNX model, an operator outside the
    // supported set (named), a shape mismatch (node and shapes), an input
    // or output name the graph does not have, a graph that mixes frames.
    static Result<Model> load(std::span<const std::byte> bytes, const GraphSpec& spec);

    // Declared inputs and selected outputs, in order; `kTime` marks S.
    const std::vector<TensorSpec>& inputs() const;
    const std::vector<TensorSpec>& outputs() const;

    std::optional<std::size_t> input_index(std::string_view name) const;
    std::optional<std::size_t> output_index(std::string_view name) const;

    // Runs the whole sequence of `frames` frames at once. `inputs` holds one
    // span per declared input, in order, each with the input's shape where
    // S = frames (row-major). Returns one vector per output, shaped likewise.
    // Allocates; meant for checks and offline use, not for the hop path.
    Result<std::vector<std::vector<float>>> run_sequence(std::span<const std::span<const float>> inputs,
                                                         std::size_t frames) const;

    // A streaming run state with every buffer planned.
    Result<Stream> stream() const;

    ~Model();
    Model(const Model&);
    Model(Model&&) noexcept;
    Model& operator=(const Model&);
    Model& operator=(Model&&) noexcept;

private:
    explicit Model(std::shared_ptr<const CompiledGraph> graph);
    std::shared_ptr<const CompiledGraph> graph_;
};

struct StreamState;

// One streaming run state of a model: one frame per input per run().
// Fill the input buffers, call run(), read the output buffers. Buffers
// stay at the same addresses for the life of the stream.
class Stream {
public:
    // The frame buffer of input `i` (the input's shape with S = 1).
    std::span<float> input(std::size_t i);
    // The frame buffer of output `i`, valid after a successful run().
    std::span<const float> output(std::size_t i) const;

    std::size_t input_count() const;
    std::size_t output_count() const;

    // Processes one frame. No allocation, no lock.
    Result<void> run();

    // Back to the state of a new stream: history frames and hidden states
    // as the graph starts them.
    void reset();

    ~Stream();
    Stream(Stream&&) noexcept;
    Stream& operator=(Stream&&) noexcept;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

private:
    friend class Model;
    explicit Stream(std::unique_ptr<StreamState> state);
    std::unique_ptr<StreamState> state_;
};

}  // namespace onnx_stream
