/*
 * Finds the axis of each value that follows the number of input frames and refuses graphs that
 * cannot be run one frame at a time. The graph has been shape-inferred twice with different frame
 * counts, and a size that differs between the two marks the time axis. analyse_time first builds
 * that table, then checks node by node that no operator mixes frames in a way a stream cannot
 * follow, and last that the outputs line up with the input frames. history_frames reads the
 * finished table to tell how many past frames a Pad stands for, so it relies on the refusals made
 * before it.
 */
#include "streaming.hpp"

#include <fmt/format.h>

#include "params.hpp"

namespace onnx_stream::detail {
namespace {

// Builds only the Error, so callers wrap it in std::unexpected themselves.
Error refuse(const Node& n, std::string why) {
    return Error(fmt::format("{} cannot run one frame at a time: {}", n.label(), why));
}

// An omitted input, a value that is not constant and a constant of another type all give an empty
// list, so callers cannot tell these cases apart.
std::vector<std::int64_t> const_ints_or_empty(const Node& n, const Values& vals, std::size_t k) {
    const int id = n.input(k);
    if (id < 0) return {};
    const auto& v = vals[static_cast<std::size_t>(id)];
    if (!v.constant || v.constant->dtype != DType::Int64) return {};
    return v.constant->i;
}

// Before opset 11 Pad carries its amounts as an attribute, from 11 on as its second input. Either
// way the list holds all the front amounts first, then all the end amounts.
std::vector<std::int64_t> pads_of(const Node& n, const Values& vals, std::int64_t opset) {
    if (opset < 11) {
        auto p = n.ints_attr("pads");
        return p && *p ? **p : std::vector<std::int64_t>{};
    }
    return const_ints_or_empty(n, vals, 1);
}

// Number of entries in the axes before `axis`; an axis of 0 gives the empty product 1.
std::int64_t prefix(const Shape& s, int axis) {
    std::int64_t p = 1;
    for (int k = 0; k < axis; ++k) p *= s[static_cast<std::size_t>(k)];
    return p;
}

}  // namespace

std::int64_t history_frames(const Node& n, const Values& vals, const std::vector<TimeAxis>& time,
                            std::int64_t opset) {
    const int x = n.input(0);
    if (x < 0) return 0;
    const TimeAxis& t = time[static_cast<std::size_t>(x)];
    if (t.axis < 0) return 0;
    // With pads [0, 2, 0, 0, 0, 0] on [1, S, 3] the time axis is 1 and the result is pads[1] = 2.
    const auto pads = pads_of(n, vals, opset);
    const std::size_t rank = vals[static_cast<std::size_t>(x)].shape.size();
    // Pads that do not hold two amounts per axis count as no history. End amounts are ignored here
    // because analyse_time refuses them on the time axis.
    if (pads.size() != 2 * rank) return 0;
    return pads[static_cast<std::size_t>(t.axis)];
}

Result<std::vector<TimeAxis>> analyse_time(const Graph& g, const Values& a, const Values& b,
                                           std::int64_t frames_a, std::int64_t frames_b) {
    std::vector<TimeAxis> time(g.names.size());
    // Used only to name the culprit in messages. The pointers reach into g.nodes, which stays
    // unchanged here.
    std::vector<const Node*> producer(g.names.size(), nullptr);
    for (const Node& n : g.nodes)
        for (int id : n.outputs)
            if (id >= 0) producer[static_cast<std::size_t>(id)] = &n;
    for (std::size_t v = 0; v < g.names.size(); ++v) {
        // A value without a known shape keeps the default axis of -1 and is treated as independent
        // of time.
        if (!a[v].known) continue;
        const Shape& sa = a[v].shape;
        const Shape& sb = b[v].shape;
        auto fail = [&](const char* why) {
            // Graph inputs and initializers have no producing node, so the message falls back to
            // the value's own name.
            const std::string who = producer[v] ? producer[v]->label() : quoted_name(g.names[v]);
            return std::unexpected(Error(fmt::format("{} cannot run one frame at a time: its output {} {}",
                                                     who, quoted_name(g.names[v]), why)));
        };
        if (sa.size() != sb.size()) return fail("changes its rank with the number of frames");
        for (std::size_t k = 0; k < sa.size(); ++k) {
            if (sa[k] == sb[k]) continue;
            if (time[v].axis >= 0) return fail("has more than one axis that grows with the number of frames");
            // The size must be frames plus a fixed number. With 100 and 101 frames, sizes 102 and
            // 103 both leave 2 and pass; a flattened S*3 axis has 300 and 303, leaving 200 and
            // 202, and is refused.
            if (sa[k] - frames_a != sb[k] - frames_b) return fail("mixes the time axis with other data");
            time[v].axis = static_cast<int>(k);
            time[v].offset = sa[k] - frames_a;
        }
    }

    std::vector<bool> used(g.names.size(), false);
    for (const Node& n : g.nodes)
        for (int id : n.inputs)
            if (id >= 0) used[static_cast<std::size_t>(id)] = true;
    // Graph outputs count as uses too, so a GRU state that is only returned to the caller is still
    // noticed below.
    for (int id : g.outputs) used[static_cast<std::size_t>(id)] = true;

    // An operator without a branch in this loop is accepted as it is, so a newly supported one
    // that can combine frames needs its own branch here.
    for (const Node& n : g.nodes) {
        const int out0 = n.outputs.empty() ? -1 : n.outputs[0];
        // The first output stands for the whole node. If it is constant the node was already
        // evaluated during inference and has no work left per frame.
        if (out0 < 0 || a[static_cast<std::size_t>(out0)].constant) continue;  // folded
        auto t_in = [&](std::size_t k) -> TimeAxis {
            const int id = n.input(k);
            return id < 0 ? TimeAxis{} : time[static_cast<std::size_t>(id)];
        };
        auto shape_a = [&](int id) -> const Shape& { return a[static_cast<std::size_t>(id)].shape; };
        const TimeAxis tx = t_in(0);
        const TimeAxis to = time[static_cast<std::size_t>(out0)];
        const std::string& op = n.op;

        if (op == "Reshape" || op == "Squeeze" || op == "Unsqueeze") {
            if (tx.axis >= 0) {
                // Equal element counts in front of the time axis mean each frame keeps its own
                // data. [1, S, 6] to [1, S, 2, 3] has 1 on both sides and passes; [2, S, 3] to [S,
                // 2, 3] has 2 against 1 and is refused.
                if (to.axis < 0 || prefix(shape_a(n.inputs[0]), tx.axis) != prefix(shape_a(out0), to.axis))
                    return std::unexpected(refuse(n, "it moves data across frames"));
            }
        } else if (op == "Slice") {
            if (tx.axis >= 0) {
                const Shape& in = shape_a(n.inputs[0]);
                const Shape& out = shape_a(out0);
                // A slice that reverses the whole time axis keeps its length, so comparing sizes
                // would miss it and the sign of the step has to be looked at.
                bool reversed = false;
                const auto axes = const_ints_or_empty(n, a, 3);
                const auto steps = const_ints_or_empty(n, a, 4);
                for (std::size_t k = 0; k < steps.size(); ++k) {
                    // Without an axes input, the k-th step belongs to axis k.
                    std::int64_t ax =
                        axes.empty() ? static_cast<std::int64_t>(k) : (k < axes.size() ? axes[k] : 0);
                    if (ax < 0) ax += static_cast<std::int64_t>(in.size());
                    if (ax == tx.axis && steps[k] < 0) reversed = true;
                }
                if (reversed ||
                    in[static_cast<std::size_t>(tx.axis)] != out[static_cast<std::size_t>(tx.axis)])
                    return std::unexpected(refuse(n, "it slices the time axis"));
            }
        } else if (op == "Gather") {
            if (tx.axis >= 0) {
                auto axis = n.int_attr("axis", 0);
                std::int64_t ax = axis ? *axis : 0;
                // Negative axes count from the back: -2 on a rank 3 input is axis 1.
                if (ax < 0) ax += static_cast<std::int64_t>(shape_a(n.inputs[0]).size());
                if (ax == tx.axis) return std::unexpected(refuse(n, "it gathers along the time axis"));
            }
        } else if (op == "Concat") {
            // Looks at the output's time axis, since the first input may be a constant. Two
            // constant frames joined to S frames give S+2, which the shape comparison above
            // accepts as an offset of 2, so it has to be caught here.
            if (to.axis >= 0) {
                auto axis = n.int_attr("axis", 0);
                std::int64_t ax = axis ? *axis : 0;
                if (ax < 0) ax += static_cast<std::int64_t>(shape_a(out0).size());
                if (ax == to.axis) return std::unexpected(refuse(n, "it concatenates along the time axis"));
            }
        } else if (op == "Pad") {
            if (tx.axis >= 0) {
                const auto pads = pads_of(n, a, g.opset);
                const std::size_t rank = shape_a(n.inputs[0]).size();
                // For [1, S, 3] with the time axis at 1, pads[1] is the amount in front and pads[1
                // + 3] the amount at the end.
                const std::int64_t before = pads[static_cast<std::size_t>(tx.axis)];
                const std::int64_t after = pads[static_cast<std::size_t>(tx.axis) + rank];
                if (after != 0)
                    return std::unexpected(
                        refuse(n, "it pads the end of the time axis, which needs future frames"));
                if (before < 0) return std::unexpected(refuse(n, "it crops the start of the time axis"));
                // The history stands directly in front of the first input frame, so padding is
                // accepted only while the offset is still 0.
                if (before > 0 && tx.offset != 0)
                    return std::unexpected(
                        refuse(n, "it pads the time axis of a tensor that already holds earlier frames"));
            }
        } else if (op == "Conv" || op == "ConvTranspose") {
            if (tx.axis == 1) return std::unexpected(refuse(n, "the time axis is its channel axis"));
            // A time axis of 0 is the batch axis, where frames are convolved independently, so it
            // needs no check.
            if (tx.axis >= 2) {
                const Shape& xs = shape_a(n.inputs[0]);
                const Shape& ws = shape_a(n.inputs[1]);
                const int bias = n.input(2);
                auto p = conv_params(n, xs, ws, bias >= 0 ? &shape_a(bias) : nullptr, op == "ConvTranspose");
                if (!p) return std::unexpected(p.error());
                // With two spatial axes, axis 2 is read from the h fields and axis 3 from the w
                // fields; with a single one the w fields hold it.
                const bool on_h = p->spatial == 2 && tx.axis == 2;
                const std::int64_t k = on_h ? p->kh : p->kw;
                const std::int64_t s = on_h ? p->sh : p->sw;
                const std::int64_t d = on_h ? p->dh : p->dw;
                const std::int64_t p0 = on_h ? p->pt : p->pl;
                const std::int64_t p1 = on_h ? p->pb : p->pr;
                const std::int64_t op_pad = on_h ? p->oph : p->opw;
                // With stride 1 and no padding each output frame belongs to one input frame, and
                // the kernel only shortens the axis by dilation * (kernel - 1).
                if (s != 1 || p0 != 0 || p1 != 0 || op_pad != 0)
                    return std::unexpected(refuse(n, "it strides or pads along the time axis"));
                if (op == "ConvTranspose" && k != 1)
                    return std::unexpected(refuse(n, "its kernel spans frames"));
                // A kernel of 3 with dilation 1 uses up 2 entries: after a Pad of 2 the offset
                // goes from 2 to 0, after a Pad of 1 it would be -1 and is refused.
                if (to.offset < 0)
                    return std::unexpected(
                        refuse(n, "its kernel reaches further back than the frames padded in front"));
                (void)d;
            }
        } else if (op == "MatMul") {
            const TimeAxis tb = t_in(1);
            const Shape& as = shape_a(n.inputs[0]);
            const Shape& bs = shape_a(n.inputs[1]);
            // MatMul sums over the last axis of the first operand and the second to last of the
            // second, or its only axis when it is a vector. Time on any other axis passes.
            if (tx.axis >= 0 && static_cast<std::size_t>(tx.axis) + 1 == as.size())
                return std::unexpected(refuse(n, "it sums over the time axis"));
            if (tb.axis >= 0 && (bs.size() == 1 || static_cast<std::size_t>(tb.axis) + 2 == bs.size()))
                return std::unexpected(refuse(n, "it sums over the time axis"));
        } else if (op == "Einsum") {
            auto eq = einsum_params(
                n, {&shape_a(n.inputs[0]), n.inputs.size() > 1 ? &shape_a(n.inputs[1]) : nullptr});
            // With a single operand the list above has a null second entry, so the parameters are
            // worked out again from a list of one.
            if (n.inputs.size() == 1) eq = einsum_params(n, {&shape_a(n.inputs[0])});
            if (!eq) return std::unexpected(eq.error());
            for (std::size_t k = 0; k < n.inputs.size(); ++k) {
                const TimeAxis t = t_in(k);
                if (t.axis < 0) continue;
                const char letter = eq->in_terms[k][static_cast<std::size_t>(t.axis)];
                // A letter missing from the output term is summed away, which would add up all
                // frames.
                if (eq->out_term.find(letter) == std::string::npos)
                    return std::unexpected(refuse(n, "it sums over the time axis"));
            }
        } else if (op == "GRU") {
            // Also refuses an input that does not depend on time at all, as its axis is -1.
            if (tx.axis != 0 || tx.offset != 0)
                return std::unexpected(refuse(n, "its sequence axis is not the time axis"));
            const int h0 = n.input(5);
            if (h0 >= 0 && !a[static_cast<std::size_t>(h0)].constant)
                return std::unexpected(refuse(n, "its initial state is computed at run time"));
            // The final state is known only after the last frame, which a stream never announces.
            // An output that nothing reads does no harm.
            if (n.outputs.size() > 1 && n.outputs[1] >= 0 && used[static_cast<std::size_t>(n.outputs[1])])
                return std::unexpected(refuse(n, "its final hidden state is used"));
        } else if (op == "ReduceMax" || op == "ReduceSum") {
            if (tx.axis >= 0) {
                const int axes_in = n.input(1);
                auto p = reduce_params(
                    n, shape_a(n.inputs[0]),
                    axes_in >= 0 ? a[static_cast<std::size_t>(axes_in)].constant.get() : nullptr);
                if (!p) return std::unexpected(p.error());
                if (p->reduced[static_cast<std::size_t>(tx.axis)])
                    return std::unexpected(refuse(n, "it reduces the time axis"));
            }
        }
    }

    for (int id : g.outputs) {
        const TimeAxis& t = time[static_cast<std::size_t>(id)];
        // Offset 0 gives exactly one output frame per input frame. Leftover history, such as a Pad
        // of 4 followed by a kernel of 3, leaves 2 and is refused.
        if (t.axis < 0 || t.offset != 0 || a[static_cast<std::size_t>(id)].constant)
            return std::unexpected(
                Error(fmt::format("output {} does not hold one frame for every input frame",
                                  quoted_name(g.names[static_cast<std::size_t>(id)]))));
    }
    return time;
}

}  // namespace onnx_stream::detail
