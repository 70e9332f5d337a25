/*
 * Turns a shape-inferred graph into a Program: a list of steps that all work in one float buffer
 * whose layout is fixed in advance. The planner first lists the nodes that must run, gives each of
 * their values a root (a stretch of the buffer that several values may share), and then places the
 * roots so that those live at the same time never overlap. Only then can steps be built, because
 * they hold final buffer offsets or pointers into constant tensors. Broadcasts, reductions and
 * data movement are flattened here into index maps. In stream mode, padding history and GRU hidden
 * states live in a state region at the front of the buffer, and their starting contents are
 * written into the Program while the steps are built.
 */
#include "program.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "kernels.hpp"
#include "params.hpp"
#include "steps.hpp"
#include "vlmx/try.hpp"

namespace onnx_stream::detail {
namespace {

// Decides how a root is placed. State, Input and Output roots each own their floats for the whole
// run; Scratch roots may share floats when their live ranges do not meet.
enum class Kind : std::uint8_t { Input, Output, State, Scratch };

// One stretch of the buffer. Values refer to it by its index in the roots vector, so a view and
// its source can name the same stretch. The size is in floats before rounding, and the offset
// means nothing until assign has placed it.
struct Root {
    Kind kind = Kind::Scratch;
    std::size_t size = 0;
    // Job indices, both ends inclusive. Graph inputs use -1, before the first job, and the targets
    // of final copies use the job count, after the last one.
    int def = 0, last = 0;
    std::size_t offset = 0;
};

// Stands for a read after the last job, so a graph output compares as still needed at every job.
constexpr int kForever = std::numeric_limits<int>::max();
// 2^28 floats, which is 1 GiB at four bytes each. It bounds a single scratch request as well as
// the finished buffer.
constexpr std::size_t kMaxBufferFloats = std::size_t{1} << 28;

// Rounds up to a multiple of 16 floats: 0 stays 0, 16 stays 16 and 17 becomes 32. Since offsets
// are sums of rounded sizes, each root starts on such a multiple.
std::size_t round_up(std::size_t n) { return (n + 15) & ~std::size_t{15}; }

// Works in two phases: assign fills the tables and offsets, then step_for reads them, once per job
// that is not a view. It keeps references to the graph, values and time axes and pointers to the
// nodes, so these must outlive it.
struct Planner {
    Planner(const Graph& graph, const Values& values, const std::vector<TimeAxis>& time_axes, Mode run_mode)
        : g(graph), vals(values), time(time_axes), mode(run_mode) {}

    const Graph& g;
    const Values& vals;
    const std::vector<TimeAxis>& time;
    Mode mode;

    std::vector<Root> roots;
    std::vector<int> root_of;                        // by value id, -1: constant or never computed
    std::vector<int> last_direct;                    // by value id: last job index that reads it
    std::vector<const Node*> jobs;                   // runtime nodes in order
    std::vector<std::vector<int>> job_scratch;       // scratch roots per job
    std::vector<int> history_root;                   // by job: state root of a streaming Pad, -1
    std::vector<int> gru_state;                      // by job: hidden-state root, -1
    std::vector<std::pair<int, int>> output_copies;  // (value, output root)
    // One entry per graph output in the graph's order; build_program pairs the two by position.
    std::vector<int> output_roots;

    // Starts with a live range of the defining job alone; assign widens it later from the reads.
    // The push may move the vector's storage, so hold the returned index rather than a reference
    // across this call.
    int new_root(Kind kind, std::size_t size, int def) {
        Root r;
        r.kind = kind;
        r.size = size;
        r.def = def;
        r.last = def;
        roots.push_back(r);
        return static_cast<int>(roots.size() - 1);
    }

    const ValueInfo& info(int id) const { return vals[static_cast<std::size_t>(id)]; }
    // A negative id marks an omitted optional operand, so it is tested before the lookup.
    // Constants are excluded because they need neither a job nor a root.
    bool runtime(int id) const { return id >= 0 && info(id).known && !info(id).constant; }
    std::size_t size_of(int id) const { return static_cast<std::size_t>(numel(info(id).shape)); }

    // Points a step at its operand, either directly into a constant tensor's data or at a buffer
    // offset. Call it only after assign succeeded, since offsets are still zero before that.
    Ref ref(int id) const {
        Ref r;
        if (info(id).constant)
            r.constant = info(id).constant->f.data();
        else
            r.offset = roots[static_cast<std::size_t>(root_of[static_cast<std::size_t>(id)])].offset;
        return r;
    }
    // For values that have a root; a constant has root -1 and must go through ref instead.
    std::size_t where(int id) const {
        return roots[static_cast<std::size_t>(root_of[static_cast<std::size_t>(id)])].offset;
    }

    // Checks every value that shares the root, not just one, because a view may be read later than
    // its source. A view not yet planned is covered too, since the view node itself counts as a
    // reader of its source.
    bool root_used_after(int root, int job) const {
        for (std::size_t v = 0; v < root_of.size(); ++v)
            if (root_of[v] == root && last_direct[v] > job) return true;
        return false;
    }

    // Floats of working memory the node needs while it runs. A failed parameter check gives 0 here
    // instead of an error, because step_for repeats the same check with the same arguments and
    // reports it there.
    std::size_t scratch_for(const Node& n) const {
        if (n.op == "Conv") {
            auto p = conv_params(n, info(n.inputs[0]).shape, info(n.inputs[1]).shape,
                                 n.input(2) >= 0 ? &info(n.inputs[2]).shape : nullptr, false);
            return p ? conv_cols_floats(*p) : 0;
        }
        if (n.op == "GRU") {
            std::vector<const Shape*> in;
            for (std::size_t k = 0; k < n.inputs.size(); ++k)
                in.push_back(n.inputs[k] >= 0 ? &info(n.inputs[k]).shape : nullptr);
            auto p = gru_params(n, in);
            return p ? gru_scratch_floats(*p) : 0;
        }
        // The one-operand form is lowered to a plain reduction and needs no working memory.
        if (n.op == "Einsum" && n.inputs.size() == 2) {
            std::vector<const Shape*> in{&info(n.inputs[0]).shape, &info(n.inputs[1]).shape};
            auto p = einsum_params(n, in);
            if (!p) return 0;
            auto plan = plan_einsum(n, *p, in);
            return plan ? einsum_scratch_floats(**plan) : 0;
        }
        return 0;
    }

    // Only in stream mode can a Pad become a history; in the other mode it is handled as an
    // ordinary structural node.
    bool is_history(const Node& n) const {
        return mode == Mode::Stream && n.op == "Pad" && history_frames(n, vals, time, g.opset) > 0;
    }

    // Gives every run-time value a root, then every root an offset. The order matters: last reads
    // must be known before roots can be reused, graph outputs must be claimed before scratch is
    // packed, and live ranges must be final before packing starts.
    Result<void> assign() {
        root_of.assign(g.names.size(), -1);
        last_direct.assign(g.names.size(), -1);
        // A node whose first output is constant or not known gets no job and so no step.
        for (const Node& n : g.nodes)
            if (!n.outputs.empty() && runtime(n.outputs[0])) jobs.push_back(&n);
        // Jobs are visited in rising order, so the last write for a value is its latest reader.
        for (std::size_t j = 0; j < jobs.size(); ++j)
            for (int id : jobs[j]->inputs)
                if (runtime(id)) last_direct[static_cast<std::size_t>(id)] = static_cast<int>(j);
        // Overrides the reader found above, so that no later step takes over the memory of a graph
        // output in place.
        for (int id : g.outputs) last_direct[static_cast<std::size_t>(id)] = kForever;

        for (int id : g.inputs)
            root_of[static_cast<std::size_t>(id)] = new_root(Kind::Input, size_of(id), -1);
        job_scratch.resize(jobs.size());
        history_root.assign(jobs.size(), -1);
        gru_state.assign(jobs.size(), -1);

        for (std::size_t jj = 0; jj < jobs.size(); ++jj) {
            const Node& n = *jobs[jj];
            const int j = static_cast<int>(jj);
            const int out = n.outputs[0];
            // A view shares its input's memory, so it needs no root of its own, and build_program
            // makes no step for it.
            if (is_view(n.op)) {
                root_of[static_cast<std::size_t>(out)] = root_of[static_cast<std::size_t>(n.inputs[0])];
                continue;
            }
            // An elementwise function can write over its input when nobody reads that memory
            // later. Only scratch qualifies: an input root stays as the caller filled it, and a
            // state root must keep its contents for the next run.
            if ((n.op == "Relu" || n.op == "Sigmoid" || n.op == "Tanh") && runtime(n.inputs[0])) {
                const int r = root_of[static_cast<std::size_t>(n.inputs[0])];
                if (roots[static_cast<std::size_t>(r)].kind == Kind::Scratch && !root_used_after(r, j)) {
                    root_of[static_cast<std::size_t>(out)] = r;
                    continue;
                }
            }
            // The padded output itself is the state: its root holds the whole window of frames,
            // and later nodes read it in place.
            if (is_history(n)) {
                const int r = new_root(Kind::State, size_of(out), j);
                root_of[static_cast<std::size_t>(out)] = r;
                history_root[jj] = r;
                continue;
            }
            // An output that nobody reads still gets a root, live for this job alone, because the
            // step needs somewhere to write it. Negative ids are omitted optional outputs.
            for (int id : n.outputs)
                if (id >= 0) root_of[static_cast<std::size_t>(id)] = new_root(Kind::Scratch, size_of(id), j);
            // The ONNX output Y has axes sequence, direction, batch and hidden, so the last two
            // give the hidden state's size: {10, 1, 1, 64} needs 64 floats. Only a stream has to
            // carry it to the next run; otherwise it can be scratch.
            if (n.op == "GRU") {
                const Shape& y = info(out).shape;
                const std::size_t hsize = static_cast<std::size_t>(y[2] * y[3]);
                gru_state[jj] = new_root(mode == Mode::Stream ? Kind::State : Kind::Scratch, hsize, j);
            }
            const std::size_t s = scratch_for(n);
            if (s > kMaxBufferFloats)
                return std::unexpected(Error(fmt::format("{} needs more memory than is allowed", n.label())));
            // Live during this job only, so jobs can share working memory. It still stays apart
            // from the job's own inputs and outputs, whose live ranges include this job.
            if (s) job_scratch[jj].push_back(new_root(Kind::Scratch, s, j));
        }

        // Outputs get their own places: the producing step writes there
        // directly when it can, otherwise a copy at the end fills them.
        std::vector<bool> taken(roots.size(), false);
        for (int id : g.outputs) {
            const int r = root_of[static_cast<std::size_t>(id)];
            Root& root = roots[static_cast<std::size_t>(r)];
            // The first graph output on a scratch root simply turns that root into an output. A
            // copy is needed when the root is an input or state, as for a view of a graph input,
            // or when an earlier output already claimed it.
            if (root.kind == Kind::Scratch && !taken[static_cast<std::size_t>(r)]) {
                root.kind = Kind::Output;
                taken[static_cast<std::size_t>(r)] = true;
                output_roots.push_back(r);
            } else {
                // This may move the storage of roots, so the reference above must not be used past
                // this line. The definition index lies after the last job because copies run at
                // the very end.
                const int o = new_root(Kind::Output, size_of(id), static_cast<int>(jobs.size()));
                taken.push_back(true);
                output_copies.emplace_back(id, o);
                output_roots.push_back(o);
            }
        }

        // Live ranges, then places: state first, inputs and outputs after
        // it, scratch packed by first fit over the ranges.
        for (std::size_t v = 0; v < root_of.size(); ++v) {
            const int r = root_of[v];
            if (r < 0) continue;
            Root& root = roots[static_cast<std::size_t>(r)];
            root.last = std::max(root.last, last_direct[v]);
        }
        for (const auto& [id, o] : output_copies) {
            Root& src = roots[static_cast<std::size_t>(root_of[static_cast<std::size_t>(id)])];
            src.last = kForever;
        }
        std::size_t top = 0;
        // These kinds are laid end to end whatever their live ranges. State has to start at offset
        // 0 because state_init is indexed with the same offsets. Two states of 10 and 20 floats
        // land at 0 and 16 and leave state_end at 48.
        for (Kind k : {Kind::State, Kind::Input, Kind::Output})
            for (Root& r : roots)
                if (r.kind == k) {
                    r.offset = top;
                    top += round_up(r.size);
                    if (k == Kind::State) state_end = top;
                }
        std::vector<int> order;
        for (std::size_t r = 0; r < roots.size(); ++r)
            if (roots[r].kind == Kind::Scratch) order.push_back(static_cast<int>(r));
        // Placing the largest first leaves the small ones to fill gaps. The stable sort keeps
        // equal sizes in creation order, so the layout is the same each time.
        std::stable_sort(order.begin(), order.end(), [&](int x, int y) {
            return roots[static_cast<std::size_t>(x)].size > roots[static_cast<std::size_t>(y)].size;
        });
        std::vector<int> placed;
        std::size_t end = top;
        for (int ri : order) {
            Root& r = roots[static_cast<std::size_t>(ri)];
            std::size_t off = top;
            bool moved = true;
            // Every move restarts the scan, because the new offset may hit a root that was already
            // passed. The offset only grows, so the loop ends, and it jumps just past the
            // conflict, which makes the result the lowest free place at or above top.
            while (moved) {
                moved = false;
                for (int pi : placed) {
                    const Root& p = roots[static_cast<std::size_t>(pi)];
                    // Touching ranges count as overlapping: if one root is last read by job 3 and
                    // another is defined by job 3, they stay apart, so a step does not write over
                    // an input it is still reading.
                    const bool overlap_time = !(p.last < r.def || r.last < p.def);
                    const bool overlap_space =
                        off < p.offset + round_up(p.size) && p.offset < off + round_up(r.size);
                    if (overlap_time && overlap_space) {
                        off = p.offset + round_up(p.size);
                        moved = true;
                    }
                }
            }
            r.offset = off;
            end = std::max(end, off + round_up(r.size));
            placed.push_back(ri);
        }
        // Keeps the buffer non-empty even when every root has size zero.
        buffer_end = std::max(end, std::size_t{16});
        if (buffer_end > kMaxBufferFloats)
            return std::unexpected(Error("the graph needs more memory than is allowed"));
        return {};
    }

    std::size_t state_end = 0;
    std::size_t buffer_end = 0;

    static std::vector<std::uint32_t> to_u32(const std::vector<std::int64_t>& src) {
        std::vector<std::uint32_t> r(src.size());
        for (std::size_t k = 0; k < src.size(); ++k)
            r[k] = src[k] < 0 ? kFill : static_cast<std::uint32_t>(src[k]);
        return r;
    }

    // Map from each output element to the element of `in` it reads under
    // numpy broadcasting; empty when the shapes are equal.
    static std::vector<std::uint32_t> broadcast_map(const Shape& out, const Shape& in) {
        // An empty map means the elements correspond one to one.
        if (in == out) return {};
        const std::size_t rank = out.size();
        std::vector<std::int64_t> st(rank, 0);
        // Shapes are aligned at their last axes, and stretched or missing axes get stride 0, so
        // the same input element repeats. For output {2, 3}, an input {3} has strides {0, 1} and
        // maps to 0,1,2,0,1,2, while {2, 1} has strides {1, 0} and maps to 0,0,0,1,1,1.
        const auto own = strides_of(in);
        for (std::size_t k = 0; k < in.size(); ++k) {
            const std::size_t j = k + rank - in.size();
            st[j] = in[k] == 1 ? 0 : own[k];
        }
        const auto total = static_cast<std::size_t>(numel(out));
        std::vector<std::uint32_t> map(total);
        std::vector<std::int64_t> idx(rank, 0);
        for (std::size_t f = 0; f < total; ++f) {
            std::int64_t off = 0;
            for (std::size_t k = 0; k < rank; ++k) off += idx[k] * st[k];
            map[f] = static_cast<std::uint32_t>(off);
            // Counts like an odometer with the last axis fastest, which matches the row-major
            // order of f.
            for (std::size_t k = rank; k-- > 0;) {
                if (++idx[k] < out[k]) break;
                idx[k] = 0;
            }
        }
        return map;
    }

    // Builds the step for one job from the offsets chosen by assign. It also writes to the
    // program, adding the constants to keep and the starting state, so state_init must already
    // have its full size.
    Result<std::unique_ptr<Step>> step_for(std::size_t jj, Program& prog) {
        const Node& n = *jobs[jj];
        const int out = n.outputs[0];
        const std::size_t dst = where(out);
        // Steps hold raw pointers into constant data, so the program takes its own handle on each
        // constant and does not depend on the value table staying alive.
        auto keep = [&](int id) {
            if (info(id).constant) prog.keep.push_back(info(id).constant);
        };
        for (int id : n.inputs)
            if (id >= 0) keep(id);
        const std::string& op = n.op;

        if (op == "Pad" && history_root[jj] >= 0) {
            const int x = n.inputs[0];
            const TimeAxis t = time[static_cast<std::size_t>(out)];
            const Shape& os = info(out).shape;
            const auto ta = static_cast<std::size_t>(t.axis);
            // Splits the shape around the time axis. With output {1, 4, 5} and time on axis 2,
            // outer is 4, inner is 1 and frames is 5, so the newest frame of row 2 sits at (2 * 5
            // + 4) * 1 = 14 in the full map.
            std::size_t outer = 1, inner = 1;
            for (std::size_t k = 0; k < ta; ++k) outer *= static_cast<std::size_t>(os[k]);
            for (std::size_t k = ta + 1; k < os.size(); ++k) inner *= static_cast<std::size_t>(os[k]);
            const std::size_t frames = static_cast<std::size_t>(os[ta]);
            VLMX_TRY_ASSIGN(m, structural_map(n, vals, g.opset));
            // The newest frame of the full map is the last slot of the time axis.
            std::vector<std::uint32_t> frame_map(outer * inner);
            for (std::size_t o = 0; o < outer; ++o)
                for (std::size_t q = 0; q < inner; ++q) {
                    const std::int64_t s = m.src[(o * frames + frames - 1) * inner + q];
                    // A negative source means padding, which can also occur on axes other than
                    // time.
                    frame_map[o * inner + q] = s < 0 ? kFill : static_cast<std::uint32_t>(s);
                }
            // The window starts out full of the pad value, as if padding came before the first
            // frame.
            for (float& v : initial_state_slice(prog, history_root[jj])) v = m.fill;
            return make_history(ref(x), dst, outer, frames, inner, std::move(frame_map), m.fill);
        }
        if (is_structural(op)) {
            VLMX_TRY_ASSIGN(m, structural_map(n, vals, g.opset));
            std::vector<Ref> srcs;
            for (int id : n.inputs) srcs.push_back(ref(id));
            // The operand number is stored in one byte per element below, so the operand count has
            // to be bounded.
            if (srcs.size() > 255)
                return std::unexpected(Error(fmt::format("{}: too many inputs", n.label())));
            std::vector<std::uint32_t> idx(m.src.size());
            std::vector<std::uint8_t> which;
            // Each map entry packs the operand number above kMapShift bits and the element index
            // below them. An entry of (2 << kMapShift) + 7 becomes which 2 and index 7. Only
            // Concat chooses among operands, so which stays empty for the rest.
            const std::int64_t low = (std::int64_t{1} << kMapShift) - 1;
            if (op == "Concat") which.resize(m.src.size());
            for (std::size_t k = 0; k < m.src.size(); ++k) {
                const std::int64_t s = m.src[k];
                if (s < 0) {
                    idx[k] = kFill;
                    continue;
                }
                idx[k] = static_cast<std::uint32_t>(s & low);
                if (!which.empty()) which[k] = static_cast<std::uint8_t>(s >> kMapShift);
            }
            return make_gather(std::move(srcs), std::move(idx), std::move(which), m.fill, dst);
        }
        if (op == "Relu" || op == "Sigmoid" || op == "Tanh") {
            const Unary u = op == "Relu" ? Unary::Relu : op == "Sigmoid" ? Unary::Sigmoid : Unary::Tanh;
            return make_unary(u, ref(n.inputs[0]), dst, size_of(out));
        }
        if (op == "Add" || op == "Mul") {
            const Shape& os = info(out).shape;
            const int a = n.inputs[0], b = n.inputs[1];
            // Comparing sizes instead of shapes skips more maps: an operand that broadcasts to the
            // output and has as many elements, such as {3} against {1, 3}, differs only in axes of
            // length 1 and keeps its element order.
            auto am =
                size_of(a) == size_of(out) ? std::vector<std::uint32_t>{} : broadcast_map(os, info(a).shape);
            auto bm =
                size_of(b) == size_of(out) ? std::vector<std::uint32_t>{} : broadcast_map(os, info(b).shape);
            return make_binary(op == "Mul", ref(a), ref(b), dst, size_of(out), size_of(a), size_of(b),
                               std::move(am), std::move(bm));
        }
        if (op == "Conv" || op == "ConvTranspose") {
            const int b = n.input(2);
            VLMX_TRY_ASSIGN(p, conv_params(n, info(n.inputs[0]).shape, info(n.inputs[1]).shape,
                                           b >= 0 ? &info(b).shape : nullptr, op == "ConvTranspose"));
            // Weights and bias are handed over as constant tensors, not as places in the buffer;
            // only the input is a Ref.
            const Tensor& w = *info(n.inputs[1]).constant;
            const Tensor* bias = b >= 0 ? info(b).constant.get() : nullptr;
            if (op == "ConvTranspose") return make_conv_transpose(p, w, bias, ref(n.inputs[0]), dst);
            const std::size_t cols =
                job_scratch[jj].empty() ? 0 : roots[static_cast<std::size_t>(job_scratch[jj][0])].offset;
            return make_conv(p, w, bias, ref(n.inputs[0]), dst, cols);
        }
        if (op == "MatMul") {
            VLMX_TRY_ASSIGN(p, matmul_params(n, info(n.inputs[0]).shape, info(n.inputs[1]).shape));
            return make_matmul(p, ref(n.inputs[0]), ref(n.inputs[1]), info(n.inputs[1]).constant.get(), dst);
        }
        if (op == "Einsum") {
            std::vector<const Shape*> in;
            for (int id : n.inputs) in.push_back(&info(id).shape);
            VLMX_TRY_ASSIGN(p, einsum_params(n, in));
            if (in.size() == 1) {
                // One operand: every element adds into the output element of its kept letters.
                const std::string& ti = p.in_terms[0];
                const Shape& xs = *in[0];
                const auto os = strides_of(p.out_shape);
                // Letters missing from the output keep stride 0, so elements that differ only in
                // them land on the same output and are summed. For "ij->i" with shape {2, 3}, the
                // map is 0,0,0,1,1,1.
                std::vector<std::int64_t> letter_stride(52, 0);
                for (std::size_t k = 0; k < p.out_term.size(); ++k)
                    letter_stride[static_cast<std::size_t>(letter_index(p.out_term[k]))] = os[k];
                std::vector<std::uint32_t> map(static_cast<std::size_t>(numel(xs)));
                std::vector<std::int64_t> idx(xs.size(), 0);
                for (std::size_t f = 0; f < map.size(); ++f) {
                    std::int64_t off = 0;
                    for (std::size_t k = 0; k < xs.size(); ++k)
                        off += idx[k] * letter_stride[static_cast<std::size_t>(letter_index(ti[k]))];
                    map[f] = static_cast<std::uint32_t>(off);
                    for (std::size_t k = xs.size(); k-- > 0;) {
                        if (++idx[k] < xs[k]) break;
                        idx[k] = 0;
                    }
                }
                // The false flag selects summing rather than the maximum.
                return make_reduce(false, ref(n.inputs[0]), dst, size_of(out), std::move(map));
            }
            VLMX_TRY_ASSIGN(plan, plan_einsum(n, p, in));
            const std::size_t scratch =
                job_scratch[jj].empty() ? 0 : roots[static_cast<std::size_t>(job_scratch[jj][0])].offset;
            return make_einsum(plan, {ref(n.inputs[0]), ref(n.inputs[1])}, dst, scratch);
        }
        if (op == "ReduceMax" || op == "ReduceSum") {
            const int axes = n.input(1);
            const Shape& xs = info(n.inputs[0]).shape;
            VLMX_TRY_ASSIGN(p, reduce_params(n, xs, axes >= 0 ? info(axes).constant.get() : nullptr));
            // Strides come from the shape with reduced axes kept at length 1. Dropping such axes
            // does not change the element order, so the map holds whatever keepdims says. For {2,
            // 3} reduced over axis 0, kept is {1, 3} and the map is 0,1,2,0,1,2.
            Shape kept;
            for (std::size_t k = 0; k < xs.size(); ++k) kept.push_back(p.reduced[k] ? 1 : xs[k]);
            const auto ks = strides_of(kept);
            std::vector<std::uint32_t> map(size_of(n.inputs[0]));
            std::vector<std::int64_t> idx(xs.size(), 0);
            for (std::size_t f = 0; f < map.size(); ++f) {
                std::int64_t off = 0;
                for (std::size_t k = 0; k < xs.size(); ++k)
                    if (!p.reduced[k]) off += idx[k] * ks[k];
                map[f] = static_cast<std::uint32_t>(off);
                for (std::size_t k = xs.size(); k-- > 0;) {
                    if (++idx[k] < xs[k]) break;
                    idx[k] = 0;
                }
            }
            return make_reduce(op == "ReduceMax", ref(n.inputs[0]), dst, size_of(out), std::move(map));
        }
        if (op == "GRU") {
            std::vector<const Shape*> in;
            for (int id : n.inputs) in.push_back(id >= 0 ? &info(id).shape : nullptr);
            VLMX_TRY_ASSIGN(p, gru_params(n, in));
            const Tensor& w = *info(n.inputs[1]).constant;
            const Tensor& r = *info(n.inputs[2]).constant;
            const Tensor* b = n.input(3) >= 0 ? info(n.inputs[3]).constant.get() : nullptr;
            // Input 5 is the optional initial hidden state. It must be a constant because in
            // stream mode it is copied into state_init while the program is built, before any
            // run-time value exists.
            const Tensor* h0 = n.input(5) >= 0 ? info(n.inputs[5]).constant.get() : nullptr;
            if (n.input(5) >= 0 && !h0)
                return std::unexpected(Error(
                    fmt::format("{}: an initial state computed at run time is not supported", n.label())));
            const int hroot = gru_state[jj];
            const std::size_t h = roots[static_cast<std::size_t>(hroot)].offset;
            std::size_t yh = 0;
            const bool has_yh = n.outputs.size() > 1 && n.outputs[1] >= 0;
            if (has_yh) yh = where(n.outputs[1]);
            // A stream takes its starting state, zeros when none is given, from state_init. In
            // sequence mode the hidden state is scratch with no starting contents, so the step
            // receives h0 and the mode flag instead.
            if (mode == Mode::Stream) {
                auto slice = initial_state_slice(prog, hroot);
                for (std::size_t k = 0; k < slice.size(); ++k) slice[k] = h0 ? h0->f[k] : 0.f;
            }
            const std::size_t scratch = roots[static_cast<std::size_t>(job_scratch[jj][0])].offset;
            return make_gru(p, w, r, b, ref(n.inputs[0]), dst, has_yh ? &yh : nullptr, h,
                            mode == Mode::Sequence, h0, scratch);
        }
        return std::unexpected(Error(fmt::format("{}: no run-time form", n.label())));
    }

    // State roots begin at offset 0 of the buffer, so their offsets index state_init directly.
    // Valid only for State roots, after assign has run and state_init has been sized.
    std::span<float> initial_state_slice(Program& prog, int root) {
        const Root& r = roots[static_cast<std::size_t>(root)];
        return std::span<float>(prog.state_init).subspan(r.offset, r.size);
    }
};

}  // namespace

// Plans the memory, then emits the steps in job order with the output copies last. Any failure in
// planning or in a single step gives up the whole program and returns that error.
Result<std::shared_ptr<const Program>> build_program(const Graph& g, const Values& vals,
                                                     const std::vector<TimeAxis>& time, Mode mode) {
    // Pick the kernels now rather than on the first run, which may be on a
    // real-time thread.
    (void)kernels::best();
    Planner pl(g, vals, time, mode);
    if (auto r = pl.assign(); !r) return std::unexpected(r.error());
    auto prog = std::make_shared<Program>();
    prog->buffer_floats = pl.buffer_end;
    prog->state_floats = pl.state_end;
    // Sized before the step loop because GRU and history steps write their starting values into
    // it; state that nothing else sets starts at zero.
    prog->state_init.assign(pl.state_end, 0.f);
    for (std::size_t jj = 0; jj < pl.jobs.size(); ++jj) {
        if (is_view(pl.jobs[jj]->op)) continue;
        auto step = pl.step_for(jj, *prog);
        if (!step) return std::unexpected(step.error());
        prog->steps.push_back(std::move(*step));
    }
    // Runs after all jobs, when the source values are final.
    for (const auto& [id, o] : pl.output_copies)
        prog->steps.push_back(
            make_copy(pl.ref(id), pl.roots[static_cast<std::size_t>(o)].offset, pl.size_of(id)));
    // Offsets and sizes follow the order of the graph's own input and output lists, so callers
    // address them by position. The sizes are the true element counts, not the rounded ones.
    for (int id : g.inputs) {
        prog->input_offset.push_back(pl.where(id));
        prog->input_size.push_back(pl.size_of(id));
    }
    for (std::size_t k = 0; k < g.outputs.size(); ++k) {
        const Root& r = pl.roots[static_cast<std::size_t>(pl.output_roots[k])];
        prog->output_offset.push_back(r.offset);
        prog->output_size.push_back(r.size);
    }
    return std::shared_ptr<const Program>(std::move(prog));
}

}  // namespace onnx_stream::detail
