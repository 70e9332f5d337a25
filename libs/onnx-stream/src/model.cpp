/*
 * Loads a graph and runs it either over a whole sequence or one frame at a time. Loading infers
 * the shapes at two probe lengths to locate the time axes, then at a single frame to build the
 * streaming program, and keeps the result in one shared, constant CompiledGraph. A sequence run
 * builds a program for its own length and works in a temporary buffer. A Stream reuses the stored
 * program but owns its buffer, where state sits at the front, inputs are written before a run and
 * outputs read after it.
 */
#include "onnx_stream/model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "graph.hpp"
#include "infer.hpp"
#include "program.hpp"
#include "streaming.hpp"

namespace onnx_stream {

using namespace detail;

// Shared read-only by copies of a Model and by its streams. The graph and time axes are kept after
// loading because each sequence run builds a program from them.
struct CompiledGraph {
    Graph graph;
    std::vector<TimeAxis> time;
    std::shared_ptr<const Program> stream_program;
    std::vector<TensorSpec> inputs;
    std::vector<TensorSpec> outputs;
};

namespace {

// Two lengths of the time axis whose inferences, compared, show which axis
// of every value is the time axis.
constexpr std::int64_t kProbeA = 37;
// Two lengths are needed because a fixed axis may happen to measure 37: it stays 37 in both runs,
// while a time axis goes from 37 to 53.
constexpr std::int64_t kProbeB = 53;

struct AlignedFree {
    // Must name the same alignment as the allocation in make_buffer; a plain delete[] would not
    // match it.
    void operator()(float* p) const { ::operator delete[](p, std::align_val_t{64}); }
};
using Buffer = std::unique_ptr<float[], AlignedFree>;

Buffer make_buffer(const Program& p) {
    Buffer b(static_cast<float*>(::operator new[](p.buffer_floats * sizeof(float), std::align_val_t{64})));
    // Zeros first, then the initial state over the front; the other order would wipe the state.
    std::fill(b.get(), b.get() + p.buffer_floats, 0.f);
    std::copy(p.state_init.begin(), p.state_init.end(), b.get());
    return b;
}

// Extends the graph in place with a reduction over axis 0 and redirects the single output to it.
// Mean becomes a sum followed by a multiplication, so no separate operator is needed.
Result<void> append_reduction(Graph& g, OutputReduction reduction) {
    if (reduction == OutputReduction::None) return {};
    if (g.outputs.size() != 1)
        return std::unexpected(Error("an output reduction needs exactly one selected output"));
    auto probe = [&] {
        TimeDisplay display(kProbeA);
        return infer(g, kProbeA);
    }();
    if (!probe) return std::unexpected(probe.error());
    const int src = g.outputs[0];
    const Shape& s = (*probe)[static_cast<std::size_t>(src)].shape;
    if (s.empty()) return std::unexpected(Error("the output to reduce has no axes"));
    Node red;
    red.op = reduction == OutputReduction::Max ? "ReduceMax" : "ReduceSum";
    red.name = reduction == OutputReduction::Max ? "reduce_mask_max" : "reduce_mask_sum";
    red.inputs = {src};
    red.outputs = {g.add_value(red.name + "_output")};
    Attr axes;
    // Axis 0 with keepdims keeps the rank: {4, 1, 257, 37} becomes {1, 1, 257, 37}.
    axes.kind = Attr::Kind::Ints;
    axes.ints = {0};
    red.attrs["axes"] = axes;
    Attr keep;
    keep.kind = Attr::Kind::Int;
    keep.i = 1;
    red.attrs["keepdims"] = keep;
    // Saved now, because red is moved into the graph on the next line.
    const int reduced = red.outputs[0];
    g.nodes.push_back(std::move(red));
    g.outputs[0] = reduced;
    if (reduction == OutputReduction::Mean) {
        auto scale = std::make_shared<Tensor>();
        scale->shape = {1, 1, 1, 1};
        // With 4 entries on axis 0 the sum is scaled by 0.25.
        scale->f = {1.f / static_cast<float>(s[0])};
        const int scale_id = g.add_value("reduce_mask_div_ch_scale");
        g.constants[static_cast<std::size_t>(scale_id)] = scale;
        Node div;
        div.op = "Mul";
        div.name = "reduce_mask_div_ch";
        div.inputs = {reduced, scale_id};
        div.outputs = {g.add_value("reduce_mask_div_ch_output")};
        // Has to come before div is moved away.
        g.outputs[0] = div.outputs[0];
        g.nodes.push_back(std::move(div));
    }
    return {};
}

// The time axis is stored as one position per value, which would point at the wrong axis if the
// rank differed at another length. Values not known in both inferences are skipped.
Result<void> check_ranks(const Graph& g, const Values& probe, const Values& now) {
    for (std::size_t v = 0; v < g.names.size(); ++v)
        if (probe[v].known && now[v].known && probe[v].shape.size() != now[v].shape.size())
            return std::unexpected(
                Error(fmt::format("{} changes its rank with the number of frames", quoted_name(g.names[v]))));
    return {};
}

}  // namespace

// Holds the shared program and graph, plus the buffer that belongs to one stream alone.
struct StreamState {
    std::shared_ptr<const Program> program;
    std::shared_ptr<const CompiledGraph> graph;  // keeps the constants alive
    Buffer buffer;
};

Model::Model(std::shared_ptr<const CompiledGraph> graph) : graph_(std::move(graph)) {}
Model::~Model() = default;
Model::Model(const Model&) = default;
Model::Model(Model&&) noexcept = default;
Model& Model::operator=(const Model&) = default;
Model& Model::operator=(Model&&) noexcept = default;

Result<Model> Model::load(std::span<const std::byte> bytes, const GraphSpec& spec) {
    auto g = parse_graph(bytes, spec);
    if (!g) return std::unexpected(g.error());
    // Names are taken before the reduction is appended, since that replaces the output id; callers
    // keep seeing the name of the selected output.
    std::vector<std::string> out_names;
    for (int id : g->outputs) out_names.push_back(g->names[static_cast<std::size_t>(id)]);
    if (auto r = append_reduction(*g, spec.reduction); !r) return std::unexpected(r.error());

    auto a = [&] {
        TimeDisplay display(kProbeA);
        return infer(*g, kProbeA);
    }();
    if (!a) return std::unexpected(a.error());
    auto b = infer(*g, kProbeB);
    if (!b) return std::unexpected(b.error());
    auto time = analyse_time(*g, *a, *b, kProbeA, kProbeB);
    if (!time) return std::unexpected(time.error());
    // The streaming program handles one frame per run, so its shapes come from a length of 1.
    auto one = infer(*g, 1);
    if (!one) return std::unexpected(one.error());
    if (auto r = check_ranks(*g, *a, *one); !r) return std::unexpected(r.error());
    auto prog = build_program(*g, *one, *time, Mode::Stream);
    if (!prog) return std::unexpected(prog.error());

    auto cg = std::make_shared<CompiledGraph>();
    cg->inputs = spec.inputs;
    for (std::size_t k = 0; k < g->outputs.size(); ++k) {
        const int id = g->outputs[k];
        TensorSpec ts;
        ts.name = out_names[k];
        ts.shape = (*one)[static_cast<std::size_t>(id)].shape;
        // The shape was inferred for one frame, so its time axis holds 1. Marking it turns {1, 64,
        // 1} with axis 2 into {1, 64, kTime}.
        ts.shape[static_cast<std::size_t>((*time)[static_cast<std::size_t>(id)].axis)] = kTime;
        cg->outputs.push_back(std::move(ts));
    }
    // The moves come last because the loop above still reads the graph and the time axes.
    cg->graph = std::move(*g);
    cg->time = std::move(*time);
    cg->stream_program = std::move(*prog);
    return Model(std::move(cg));
}

const std::vector<TensorSpec>& Model::inputs() const { return graph_->inputs; }
const std::vector<TensorSpec>& Model::outputs() const { return graph_->outputs; }

// Returns the first match, or nothing when no input has the name.
std::optional<std::size_t> Model::input_index(std::string_view name) const {
    for (std::size_t i = 0; i < graph_->inputs.size(); ++i)
        if (graph_->inputs[i].name == name) return i;
    return std::nullopt;
}

std::optional<std::size_t> Model::output_index(std::string_view name) const {
    for (std::size_t i = 0; i < graph_->outputs.size(); ++i)
        if (graph_->outputs[i].name == name) return i;
    return std::nullopt;
}

// Infers and builds anew on every call, so the cost includes more than the run itself. Only local
// data is written, and no state passes from one call to the next.
Result<std::vector<std::vector<float>>> Model::run_sequence(std::span<const std::span<const float>> inputs,
                                                            std::size_t frames) const {
    const CompiledGraph& cg = *graph_;
    if (frames == 0) return std::unexpected(Error("a sequence needs at least one frame"));
    // Bounds the length before it is cast to a signed integer and multiplied into shapes.
    if (frames > static_cast<std::size_t>(kMaxElements)) return std::unexpected(Error("too many frames"));
    if (inputs.size() != cg.inputs.size())
        return std::unexpected(
            Error(fmt::format("{} inputs given, the graph takes {}", inputs.size(), cg.inputs.size())));
    auto vals = infer(cg.graph, static_cast<std::int64_t>(frames));
    if (!vals) return std::unexpected(vals.error());
    // The probe shapes are not kept after loading, so they are inferred again for the rank check.
    auto probe = infer(cg.graph, kProbeA);
    if (!probe) return std::unexpected(probe.error());
    if (auto r = check_ranks(cg.graph, *probe, *vals); !r) return std::unexpected(r.error());
    auto prog = build_program(cg.graph, *vals, cg.time, Mode::Sequence);
    if (!prog) return std::unexpected(prog.error());
    const Program& p = **prog;
    // All sizes are checked before the copies below, which trust the input lengths and would
    // otherwise write outside their slots.
    for (std::size_t k = 0; k < inputs.size(); ++k)
        if (inputs[k].size() != p.input_size[k])
            return std::unexpected(Error(fmt::format("input {} holds {} values, {} frames need {}",
                                                     quoted_name(cg.inputs[k].name), inputs[k].size(), frames,
                                                     p.input_size[k])));
    Buffer buf = make_buffer(p);
    for (std::size_t k = 0; k < inputs.size(); ++k)
        std::copy(inputs[k].begin(), inputs[k].end(), buf.get() + p.input_offset[k]);
    p.run(buf.get());
    std::vector<std::vector<float>> out;
    // Copies the results, because buf is freed on return.
    for (std::size_t k = 0; k < p.output_offset.size(); ++k)
        out.emplace_back(buf.get() + p.output_offset[k], buf.get() + p.output_offset[k] + p.output_size[k]);
    return out;
}

// Every stream gets its own buffer, starting from the initial state, so streams of one model
// advance independently.
Result<Stream> Model::stream() const {
    auto st = std::make_unique<StreamState>();
    st->program = graph_->stream_program;
    st->graph = graph_;
    st->buffer = make_buffer(*st->program);
    return Stream(std::move(st));
}

Stream::Stream(std::unique_ptr<StreamState> state) : state_(std::move(state)) {}
// Defined here, where StreamState is complete, as its unique_ptr requires.
Stream::~Stream() = default;
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;

// A writable view into the buffer, to be filled before run(). It stays valid when the Stream is
// moved, since the buffer itself does not move; at() throws for a bad index.
std::span<float> Stream::input(std::size_t i) {
    const Program& p = *state_->program;
    return {state_->buffer.get() + p.input_offset.at(i), p.input_size.at(i)};
}

// Views the buffer directly, so a later run can change the values under the span. Copy them to
// keep them.
std::span<const float> Stream::output(std::size_t i) const {
    const Program& p = *state_->program;
    return {state_->buffer.get() + p.output_offset.at(i), p.output_size.at(i)};
}

std::size_t Stream::input_count() const { return state_->program->input_offset.size(); }
std::size_t Stream::output_count() const { return state_->program->output_offset.size(); }

// Nothing is cleared between calls: what one run leaves in the buffer is there for the next.
Result<void> Stream::run() {
    state_->program->run(state_->buffer.get());
    return {};
}

// Restores only the state at the front. Inputs and outputs keep their last values, and spans
// already handed out stay valid.
void Stream::reset() {
    const Program& p = *state_->program;
    std::copy(p.state_init.begin(), p.state_init.end(), state_->buffer.get());
}

}  // namespace onnx_stream
