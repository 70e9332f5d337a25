// The executor's own form of a parsed graph: nodes over numbered values,
// with every constant (initializers, Constant nodes' values, attribute
// tensors) converted out of protobuf once.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "onnx_stream/model.hpp"
#include "tensor.hpp"

namespace onnx_stream::detail {

struct Attr {
    enum class Kind : std::uint8_t { Int, Float, Ints, Floats, String, Strings, Tensor, Other };
    Kind kind = Kind::Other;
    std::int64_t i = 0;
    float f = 0;
    std::vector<std::int64_t> ints;
    std::vector<float> floats;
    std::string s;
    std::vector<std::string> strings;
    TensorPtr t;
};

struct Node {
    std::string op;
    std::string name;
    std::vector<int> inputs;   // -1: an omitted optional input
    std::vector<int> outputs;  // -1: an omitted optional output
    std::map<std::string, Attr, std::less<>> attrs;

    const Attr* attr(std::string_view key) const;
    // Typed look-ups; a present attribute of the wrong kind is an error.
    Result<std::int64_t> int_attr(std::string_view key, std::int64_t fallback) const;
    Result<float> float_attr(std::string_view key, float fallback) const;
    Result<std::optional<std::vector<std::int64_t>>> ints_attr(std::string_view key) const;
    Result<std::string> string_attr(std::string_view key, std::string fallback) const;

    // "Conv node '/enc/conv'" for messages.
    std::string label() const;
    int input(std::size_t k) const { return k < inputs.size() ? inputs[k] : -1; }
};

// A name or text from a graph as messages show it: control characters,
// quotes and backslashes escaped (so that a message stays one line), and in
// single quotes for quoted_name().
std::string escaped_name(std::string_view text);
std::string quoted_name(std::string_view text);

struct Graph {
    std::vector<std::string> names;    // by value id
    std::vector<TensorPtr> constants;  // by value id; null unless constant
    std::vector<int> inputs;           // declared inputs, in declared order
    std::vector<Shape> input_shapes;   // declared shapes, -1 = the time axis
    std::vector<int> outputs;          // selected outputs, in order
    std::vector<Node> nodes;           // topological order as stored
    std::int64_t opset = 0;

    int add_value(std::string name);
};

// Parses the bytes and binds the declared inputs and selected outputs.
Result<Graph> parse_graph(std::span<const std::byte> bytes, const GraphSpec& spec);

}  // namespace onnx_stream::detail
