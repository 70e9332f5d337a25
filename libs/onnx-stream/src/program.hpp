// A planned run of a graph: a list of steps over one float buffer whose
// layout (state, inputs, outputs, scratch) is fixed when the plan is made.
// The plan is immutable and shared; every run state owns its own buffer.
#pragma once
#include <cstddef>
#include <memory>
#include <vector>

#include "graph.hpp"
#include "infer.hpp"
#include "streaming.hpp"

namespace onnx_stream::detail {

// A read position: a constant, or an offset in the run buffer.
struct Ref {
    const float* constant = nullptr;
    std::size_t offset = 0;
    const float* get(const float* buf) const { return constant ? constant : buf + offset; }
};

struct Step {
    virtual ~Step() = default;
    virtual void run(float* buf) const = 0;
};

enum class Mode { Sequence, Stream };

struct Program {
    std::vector<std::unique_ptr<Step>> steps;
    std::size_t buffer_floats = 0;
    // buffer[0, state_floats) carries over between runs; it starts (and is
    // reset to) state_init.
    std::size_t state_floats = 0;
    std::vector<float> state_init;
    std::vector<std::size_t> input_offset, input_size;
    std::vector<std::size_t> output_offset, output_size;
    std::vector<TensorPtr> keep;  // constants that steps read in place

    void run(float* buf) const {
        for (const auto& s : steps) s->run(buf);
    }
};

Result<std::shared_ptr<const Program>> build_program(const Graph& g, const Values& vals,
                                                     const std::vector<TimeAxis>& time, Mode mode);

}  // namespace onnx_stream::detail
