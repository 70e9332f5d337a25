// Where the time axis runs through a graph, and the check that the graph
// can run one frame at a time: only a Pad in front of the time axis (which
// becomes a history of frames), convolutions that read that history, and
// GRUs (which carry their hidden state) may combine frames.
#pragma once
#include <cstdint>
#include <vector>

#include "graph.hpp"
#include "infer.hpp"

namespace onnx_stream::detail {

struct TimeAxis {
    int axis = -1;            // -1: the value does not depend on time
    std::int64_t offset = 0;  // the axis holds frames + offset entries
};

// `a` and `b` are the inferences for `frames_a` and `frames_b` frames.
Result<std::vector<TimeAxis>> analyse_time(const Graph& g, const Values& a, const Values& b,
                                           std::int64_t frames_a, std::int64_t frames_b);

// The frames a Pad adds in front of the time axis (0 when it adds none).
std::int64_t history_frames(const Node& n, const Values& vals, const std::vector<TimeAxis>& time,
                            std::int64_t opset);

}  // namespace onnx_stream::detail
