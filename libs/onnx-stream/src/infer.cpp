/*
 * Works out the shape, element type and, where possible, the contents of the graph's values for
 * one concrete number of frames. infer() seeds a table with constants and declared inputs, then
 * walks the nodes in stored order, so that a node's inputs are known before its output is derived.
 * Nodes that rearrange, reshape or do simple arithmetic on constants are evaluated on the spot,
 * and their results serve later nodes as constants, for example as reshape targets. Rearranging
 * operators are expressed as index maps, which give a source position for each output element and
 * are also available through structural_map(). Other operators get just their output shapes here,
 * and values computed at run time are float throughout.
 */
#include "infer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "params.hpp"
#include "vlmx/try.hpp"

namespace onnx_stream::detail {
namespace {

Error node_error(const Node& n, std::string text) { return Error(fmt::format("{}: {}", n.label(), text)); }

// Null stands for an omitted input as well as for a position past the end of the list. The pointer
// refers into the table, which infer() sizes once and does not resize.
const ValueInfo* input_info(const Node& n, const Values& vals, std::size_t k) {
    const int id = n.input(k);
    return id < 0 ? nullptr : &vals[static_cast<std::size_t>(id)];
}

// A constant integer list input (axes, pads, shapes, indices).
Result<std::vector<std::int64_t>> const_ints(const Node& n, const Values& vals, std::size_t k,
                                             std::string_view what) {
    // Used for inputs that decide a shape or an index map, which must therefore be known before
    // any data arrives. Results folded earlier from other nodes count as constants too.
    const ValueInfo* v = input_info(n, vals, k);
    if (!v) return std::unexpected(node_error(n, fmt::format("needs the input {}", what)));
    if (!v->constant)
        return std::unexpected(node_error(n, fmt::format("{} must be known when the graph is loaded", what)));
    if (v->constant->dtype != DType::Int64)
        return std::unexpected(node_error(n, fmt::format("{} must be integers", what)));
    return v->constant->i;
}

// Counts a negative axis from the end: -1 with rank 3 gives 2. Rank 0 accepts no axis at all.
Result<std::int64_t> norm_axis(const Node& n, std::int64_t axis, std::size_t rank) {
    const auto r = static_cast<std::int64_t>(rank);
    if (axis < -r || axis >= r)
        return std::unexpected(node_error(n, fmt::format("axis {} is outside rank {}", axis, r)));
    return axis < 0 ? axis + r : axis;
}

// Limits each size and the running product, so later loops and reservations stay within
// kMaxElements. A size of 0 is allowed here, and infer() rejects it separately for operators that
// compute at run time.
Result<void> check_shape(const Node& n, const Shape& s) {
    std::int64_t total = 1;
    for (auto d : s) {
        if (d < 0 || d > kMaxElements)
            return std::unexpected(node_error(n, fmt::format("gives the invalid shape {}", shape_text(s))));
        total *= d;
        if (total > kMaxElements)
            return std::unexpected(node_error(n, fmt::format("gives the too large shape {}", shape_text(s))));
    }
    return {};
}

// ---- structural index maps -------------------------------------------------

// Visits every output index of `shape` in row-major order.
template <typename F>
void for_each_index(const Shape& shape, F&& f) {
    const std::size_t rank = shape.size();
    // With an element count of 0 no index is valid, so the callback must not run even once.
    if (numel(shape) == 0) return;
    std::vector<std::int64_t> idx(rank, 0);
    while (true) {
        f(idx);
        // Odometer step from the last axis: a full axis resets and carries to the left, and a
        // carry out of axis 0 ends the walk. For {2, 3} the visits are 00, 01, 02, 10, 11, 12.
        std::size_t k = rank;
        while (k > 0) {
            --k;
            if (++idx[k] < shape[k]) break;
            idx[k] = 0;
            if (k == 0) return;
        }
        // A scalar has one element, so the callback ran once with an empty index and there is
        // nothing to advance.
        if (rank == 0) return;
    }
}

// Output axis k walks input axis perm[k]. For input {2, 3} and perm {1, 0} the input strides are 3
// and 1, the output shape is {3, 2} and the map is 0, 3, 1, 4, 2, 5.
Result<IndexMap> map_transpose(const Node& n, const Shape& x) {
    VLMX_TRY_ASSIGN(perm_attr, n.ints_attr("perm"));
    std::vector<std::int64_t> perm;
    if (perm_attr)
        perm = *perm_attr;
    else
        for (std::size_t k = x.size(); k-- > 0;) perm.push_back(static_cast<std::int64_t>(k));
    if (perm.size() != x.size())
        return std::unexpected(node_error(n, fmt::format("perm does not fit input {}", shape_text(x))));
    // With the length already equal to the rank, range and uniqueness together prove a
    // permutation. A repeated axis would otherwise leave another input axis unvisited.
    std::vector<bool> seen(x.size(), false);
    for (auto p : perm) {
        if (p < 0 || p >= static_cast<std::int64_t>(x.size()) || seen[static_cast<std::size_t>(p)])
            return std::unexpected(node_error(n, "perm is not a permutation"));
        seen[static_cast<std::size_t>(p)] = true;
    }
    IndexMap m;
    for (auto p : perm) m.shape.push_back(x[static_cast<std::size_t>(p)]);
    const auto st = strides_of(x);
    m.src.reserve(static_cast<std::size_t>(numel(m.shape)));
    for_each_index(m.shape, [&](const std::vector<std::int64_t>& idx) {
        std::int64_t off = 0;
        for (std::size_t k = 0; k < idx.size(); ++k) off += idx[k] * st[static_cast<std::size_t>(perm[k])];
        m.src.push_back(off);
    });
    return m;
}

// Reduces each axis to a first position, a step and a count, then lists the input offsets that
// these give. The bounds are attributes before operator set 10 and constant inputs from then on.
Result<IndexMap> map_slice(const Node& n, const Values& vals, const Shape& x, std::int64_t opset) {
    std::vector<std::int64_t> starts, ends, axes, steps;
    if (opset < 10) {
        VLMX_TRY_ASSIGN(s, n.ints_attr("starts"));
        VLMX_TRY_ASSIGN(e, n.ints_attr("ends"));
        VLMX_TRY_ASSIGN(a, n.ints_attr("axes"));
        if (!s || !e) return std::unexpected(node_error(n, "needs starts and ends"));
        starts = *s;
        ends = *e;
        if (a) axes = *a;
    } else {
        VLMX_TRY_ASSIGN(s, const_ints(n, vals, 1, "starts"));
        VLMX_TRY_ASSIGN(e, const_ints(n, vals, 2, "ends"));
        starts = s;
        ends = e;
        if (input_info(n, vals, 3)) {
            VLMX_TRY_ASSIGN(a, const_ints(n, vals, 3, "axes"));
            axes = a;
        }
        if (input_info(n, vals, 4)) {
            VLMX_TRY_ASSIGN(st, const_ints(n, vals, 4, "steps"));
            steps = st;
        }
    }
    // Missing axes mean the leading ones in order, and missing steps mean 1. Filling both in first
    // lets a single length check cover the four lists.
    if (axes.empty())
        for (std::size_t k = 0; k < starts.size(); ++k) axes.push_back(static_cast<std::int64_t>(k));
    if (steps.empty()) steps.assign(starts.size(), 1);
    if (ends.size() != starts.size() || axes.size() != starts.size() || steps.size() != starts.size())
        return std::unexpected(node_error(n, "starts, ends, axes and steps differ in length"));
    const std::size_t rank = x.size();
    // Axes that are not listed keep their full range: first 0, step 1 and the input's own size.
    std::vector<std::int64_t> first(rank, 0), step(rank, 1);
    Shape out = x;
    std::vector<bool> used(rank, false);
    for (std::size_t k = 0; k < starts.size(); ++k) {
        VLMX_TRY_ASSIGN(ax, norm_axis(n, axes[k], rank));
        const auto a = static_cast<std::size_t>(ax);
        if (used[a]) return std::unexpected(node_error(n, "an axis is sliced twice"));
        used[a] = true;
        const std::int64_t dim = x[a];
        std::int64_t stp = steps[k];
        if (stp == 0) return std::unexpected(node_error(n, "a step is zero"));
        // Negating the smallest int64 below would overflow, so the step is limited first. The
        // count is not affected, since a step at least as long as the axis selects one element at
        // most.
        stp = std::clamp<std::int64_t>(stp, -kMaxElements, kMaxElements);
        auto clampi = [](std::int64_t v, std::int64_t lo, std::int64_t hi) {
            return std::max(lo, std::min(v, hi));
        };
        // A negative bound counts from the end of the axis. Bounds far outside, such as the
        // largest int64 used for "to the end", are pulled in by the clamps that follow.
        std::int64_t s = starts[k] < 0 ? starts[k] + dim : starts[k];
        std::int64_t e = ends[k] < 0 ? ends[k] + dim : ends[k];
        std::int64_t count;
        if (stp > 0) {
            s = clampi(s, 0, dim);
            e = clampi(e, 0, dim);
            // Number of steps that land before the end, rounded up. With dim 10, start 2, end 9
            // and step 3 it is (9 - 2 - 1) / 3 + 1 = 3, namely positions 2, 5 and 8.
            count = e > s ? (e - s - 1) / stp + 1 : 0;
        } else {
            s = clampi(s, 0, dim - 1);
            // Going backwards, the exclusive end may be -1, one before the first element, or
            // position 0 could not be selected. With dim 5, start 4, end clamped to -1 and step -2
            // the count is (4 + 1 - 1) / 2 + 1 = 3: positions 4, 2 and 0.
            e = clampi(e, -1, dim - 1);
            count = s > e ? (s - e - 1) / (-stp) + 1 : 0;
        }
        first[a] = s;
        step[a] = stp;
        out[a] = count;
    }
    IndexMap m;
    m.shape = out;
    const auto st = strides_of(x);
    for_each_index(out, [&](const std::vector<std::int64_t>& idx) {
        std::int64_t off = 0;
        // A negative step subtracts from `first`, and the clamped bounds keep the position inside
        // the axis.
        for (std::size_t k = 0; k < rank; ++k) off += (first[k] + idx[k] * step[k]) * st[k];
        m.src.push_back(off);
    });
    return m;
}

// The indexed axis is replaced by the whole shape of the index tensor, so a scalar index removes
// the axis and a matrix of indices adds one.
Result<IndexMap> map_gather(const Node& n, const Values& vals, const Shape& x) {
    const ValueInfo* iv = input_info(n, vals, 1);
    if (!iv) return std::unexpected(node_error(n, "needs indices"));
    if (!iv->constant)
        return std::unexpected(node_error(n, "indices computed at run time are not supported"));
    if (iv->constant->dtype != DType::Int64)
        return std::unexpected(node_error(n, "indices must be integers"));
    VLMX_TRY_ASSIGN(axis0, n.int_attr("axis", 0));
    VLMX_TRY_ASSIGN(axis, norm_axis(n, axis0, x.size()));
    const auto a = static_cast<std::size_t>(axis);
    const Tensor& ind = *iv->constant;
    Shape out(x.begin(), x.begin() + axis);
    out.insert(out.end(), ind.shape.begin(), ind.shape.end());
    out.insert(out.end(), x.begin() + axis + 1, x.end());
    // The input is seen as [outer][dim][inner], so each index selects a contiguous run of `inner`
    // elements.
    const std::int64_t outer = numel(Shape(x.begin(), x.begin() + axis));
    const std::int64_t inner = numel(Shape(x.begin() + axis + 1, x.end()));
    const std::int64_t dim = x[a];
    // Has to come before the reservation below, which would otherwise use an unchecked size.
    VLMX_TRY(check_shape(n, out));
    IndexMap m;
    m.shape = out;
    m.src.reserve(static_cast<std::size_t>(numel(out)));
    for (std::int64_t o = 0; o < outer; ++o)
        for (auto i : ind.i) {
            if (i < -dim || i >= dim)
                return std::unexpected(node_error(n, fmt::format("index {} is outside size {}", i, dim)));
            const std::int64_t j = i < 0 ? i + dim : i;
            // Example: input {2, 3}, axis 1 and indices {2, 0} give outer 2 and inner 1, and the
            // map is 2, 0, 5, 3.
            for (std::int64_t q = 0; q < inner; ++q) m.src.push_back((o * dim + j) * inner + q);
        }
    return m;
}

// Interleaves the inputs block by block, storing in each entry both the input's number and the
// offset within that input.
Result<IndexMap> map_concat(const Node& n, const Values& vals) {
    std::vector<const Shape*> shapes;
    for (std::size_t k = 0; k < n.inputs.size(); ++k) {
        const ValueInfo* v = input_info(n, vals, k);
        if (!v) return std::unexpected(node_error(n, "has an omitted input"));
        shapes.push_back(&v->shape);
    }
    if (shapes.empty()) return std::unexpected(node_error(n, "has no inputs"));
    VLMX_TRY_ASSIGN(axis0, n.int_attr("axis", 0));
    const Shape& s0 = *shapes[0];
    VLMX_TRY_ASSIGN(axis, norm_axis(n, axis0, s0.size()));
    const auto a = static_cast<std::size_t>(axis);
    Shape out = s0;
    // The axis size is summed from zero, because the loop below visits the first input as well.
    out[a] = 0;
    for (const Shape* s : shapes) {
        // Rank and the sizes off the axis must equal those of the first input. The rank test comes
        // first so that the size loop does not index past a shorter shape.
        bool ok = s->size() == s0.size();
        for (std::size_t k = 0; ok && k < s0.size(); ++k) ok = k == a || (*s)[k] == s0[k];
        if (!ok)
            return std::unexpected(node_error(n, fmt::format("shapes {} and {} do not concatenate on axis {}",
                                                             shape_text(s0), shape_text(*s), axis)));
        out[a] += (*s)[a];
    }
    VLMX_TRY(check_shape(n, out));
    const std::int64_t outer = numel(Shape(s0.begin(), s0.begin() + axis));
    const std::int64_t inner = numel(Shape(s0.begin() + axis + 1, s0.end()));
    IndexMap m;
    m.shape = out;
    for (std::int64_t o = 0; o < outer; ++o)
        for (std::size_t k = 0; k < shapes.size(); ++k) {
            // Elements that input k contributes to one outer step. Inputs {2, 1} and {2, 2} on
            // axis 1 contribute 1 and 2, so the entries are 0 of the first, 0 and 1 of the second,
            // then 1 of the first, 2 and 3 of the second.
            const std::int64_t len = (*shapes[k])[a] * inner;
            // The input number goes above kMapShift and the offset below it. apply_map splits an
            // entry the same way, so both must use the same layout.
            for (std::int64_t q = 0; q < len; ++q)
                m.src.push_back((static_cast<std::int64_t>(k) << kMapShift) | (o * len + q));
        }
    return m;
}

// Builds a map in which padded positions hold -1 and take the fill value. Negative pads crop the
// input through the same arithmetic.
Result<IndexMap> map_pad(const Node& n, const Values& vals, const Shape& x, std::int64_t opset) {
    VLMX_TRY_ASSIGN(mode, n.string_attr("mode", "constant"));
    if (mode != "constant")
        return std::unexpected(node_error(n, fmt::format("mode {} is not supported", escaped_name(mode))));
    std::vector<std::int64_t> pads;
    float fill = 0;
    // Pads and the fill value are attributes before operator set 11 and constant inputs from then
    // on, where the fill is optional and stays 0 when omitted.
    if (opset < 11) {
        VLMX_TRY_ASSIGN(p, n.ints_attr("pads"));
        if (!p) return std::unexpected(node_error(n, "needs pads"));
        pads = *p;
        VLMX_TRY_ASSIGN(v, n.float_attr("value", 0.f));
        fill = v;
    } else {
        VLMX_TRY_ASSIGN(p, const_ints(n, vals, 1, "pads"));
        pads = p;
        if (const ValueInfo* cv = input_info(n, vals, 2)) {
            if (!cv->constant || cv->constant->size() != 1)
                return std::unexpected(
                    node_error(n, "constant_value must be one value known when the graph is loaded"));
            // The fill is kept as float whatever its type was, and apply_map converts it back for
            // integer tensors.
            fill = static_cast<float>(cv->constant->at(0));
        }
    }
    const std::size_t rank = x.size();
    // The list holds the leading pads of each axis first and then the trailing ones, so pads[k]
    // and pads[k + rank] belong together.
    if (pads.size() != 2 * rank)
        return std::unexpected(node_error(n, fmt::format("pads do not fit input {}", shape_text(x))));
    // Limiting each pad before it is used keeps the additions below from running over.
    for (auto p : pads)
        if (p > kMaxElements || p < -kMaxElements)
            return std::unexpected(node_error(n, fmt::format("pad {} is out of range", p)));
    Shape out(rank);
    for (std::size_t k = 0; k < rank; ++k) {
        out[k] = x[k] + pads[k] + pads[k + rank];
        if (out[k] < 0)
            return std::unexpected(
                node_error(n, fmt::format("pads crop input {} below nothing", shape_text(x))));
    }
    VLMX_TRY(check_shape(n, out));
    IndexMap m;
    m.shape = out;
    m.fill = fill;
    const auto st = strides_of(x);
    for_each_index(out, [&](const std::vector<std::int64_t>& idx) {
        std::int64_t off = 0;
        bool inside = true;
        for (std::size_t k = 0; k < rank && inside; ++k) {
            // Moves the output position back into the input. With size 4 and pads {1, 2} the
            // output has 7 positions and the map is -1, 0, 1, 2, 3, -1, -1. With pads {-1, 0} it
            // is 1, 2, 3.
            const std::int64_t i = idx[k] - pads[k];
            inside = i >= 0 && i < x[k];
            off += i * st[k];
        }
        // The loop above stops at the first axis that lies outside, so `off` is incomplete in that
        // case and is dropped.
        m.src.push_back(inside ? off : -1);
    });
    return m;
}

// ---- views -------------------------------------------------------------------

Result<Shape> view_shape(const Node& n, const Values& vals, const Shape& x, std::int64_t opset) {
    // Returns the new shape of an operator that leaves the elements and their order alone. A name
    // other than the ones tested falls through to Unsqueeze, so callers have to check is_view()
    // first.
    if (n.op == "Cast") return x;
    if (n.op == "Reshape") {
        VLMX_TRY_ASSIGN(target, const_ints(n, vals, 1, "the target shape"));
        Shape out;
        // Product of the sizes that are given, leaving out the -1, whose size is later derived
        // from it.
        std::int64_t known = 1;
        int infer_at = -1;
        for (std::size_t k = 0; k < target.size(); ++k) {
            std::int64_t d = target[k];
            // A 0 copies the input's size at the same position, which exists just where the input
            // has such an axis.
            if (d == 0) {
                if (k >= x.size())
                    return std::unexpected(node_error(n, "a 0 in the target shape has no input axis"));
                d = x[k];
            }
            if (d == -1) {
                if (infer_at >= 0) return std::unexpected(node_error(n, "the target shape has two -1"));
                infer_at = static_cast<int>(k);
                // Placeholder of 1 that keeps the position and leaves the product unchanged until
                // the size is derived.
                out.push_back(1);
                continue;
            }
            if (d < 0 || d > kMaxElements)
                return std::unexpected(node_error(n, fmt::format("the target shape has {}", d)));
            out.push_back(d);
            known *= d;
            if (known > kMaxElements) return std::unexpected(node_error(n, "the target shape is too large"));
        }
        const std::int64_t total = numel(x);
        if (infer_at >= 0) {
            // The derived size must come out whole, and a known product of 0 would divide by zero.
            // For input {2, 3, 4} and target {0, -1} the known product is 2 and the result is {2,
            // 12}.
            if (known == 0 || total % known != 0)
                return std::unexpected(
                    node_error(n, fmt::format("cannot reshape {} to {}", shape_text(x),
                                              shape_text(Shape(target.begin(), target.end())))));
            out[static_cast<std::size_t>(infer_at)] = total / known;
        }
        // Also covers targets without a -1, whose element count has not been compared with the
        // input until now.
        if (numel(out) != total)
            return std::unexpected(
                node_error(n, fmt::format("cannot reshape {} to {}", shape_text(x), shape_text(out))));
        return out;
    }
    std::vector<std::int64_t> axes;
    // Separates missing axes from an empty list: Squeeze without axes drops each axis of size 1,
    // with an empty list it drops none, and Unsqueeze without axes is an error.
    bool have_axes = false;
    // The axes moved from an attribute to a second input in operator set 13.
    if (opset < 13) {
        VLMX_TRY_ASSIGN(a, n.ints_attr("axes"));
        if (a) {
            axes = *a;
            have_axes = true;
        }
    } else if (input_info(n, vals, 1)) {
        VLMX_TRY_ASSIGN(a, const_ints(n, vals, 1, "axes"));
        axes = a;
        have_axes = true;
    }
    if (n.op == "Squeeze") {
        std::vector<bool> drop(x.size(), false);
        if (!have_axes) {
            for (std::size_t k = 0; k < x.size(); ++k) drop[k] = x[k] == 1;
        } else {
            for (auto a : axes) {
                VLMX_TRY_ASSIGN(ax, norm_axis(n, a, x.size()));
                // Dropping a longer axis would change the number of elements, which a view must
                // not do. Naming the same axis twice has no further effect.
                if (x[static_cast<std::size_t>(ax)] != 1)
                    return std::unexpected(
                        node_error(n, fmt::format("axis {} of {} is not of size 1", a, shape_text(x))));
                drop[static_cast<std::size_t>(ax)] = true;
            }
        }
        Shape out;
        for (std::size_t k = 0; k < x.size(); ++k)
            if (!drop[k]) out.push_back(x[k]);
        return out;
    }
    // Unsqueeze
    if (!have_axes) return std::unexpected(node_error(n, "needs axes"));
    // Axes refer to the result, so they are resolved against the output rank. Input {3, 4} with
    // axes {0, -1} has output rank 4 and becomes {1, 3, 4, 1}.
    const std::size_t rank = x.size() + axes.size();
    std::vector<bool> added(rank, false);
    for (auto a : axes) {
        VLMX_TRY_ASSIGN(ax, norm_axis(n, a, rank));
        // A repeated axis would mark too few positions as new, and the copy below would then read
        // past the end of the input shape.
        if (added[static_cast<std::size_t>(ax)])
            return std::unexpected(node_error(n, "an axis is given twice"));
        added[static_cast<std::size_t>(ax)] = true;
    }
    Shape out;
    std::size_t j = 0;
    for (std::size_t k = 0; k < rank; ++k) out.push_back(added[k] ? 1 : x[j++]);
    return out;
}

// ---- folding of arithmetic -----------------------------------------------------

template <typename T, typename F>
std::vector<T> broadcast_apply(const Shape& out, const Shape& as, const std::vector<T>& a, const Shape& bs,
                               const std::vector<T>& b, F f) {
    // Applies `f` to each pair of elements under broadcasting. Both shapes must be compatible with
    // `out`, which fold_binary ensures by computing it from them.
    const std::size_t rank = out.size();
    // Aligns a shape to the right of the output and gives stretched axes stride 0, so their one
    // element is reused. Shape {3, 1} in an output of rank 3 gets the strides 0, 1, 0.
    auto bstrides = [&](const Shape& s) {
        std::vector<std::int64_t> st(rank, 0);
        const auto own = strides_of(s);
        for (std::size_t k = 0; k < s.size(); ++k) {
            const std::size_t j = k + rank - s.size();
            st[j] = s[k] == 1 ? 0 : own[k];
        }
        return st;
    };
    const auto sa = bstrides(as), sb = bstrides(bs);
    std::vector<T> r;
    r.reserve(static_cast<std::size_t>(numel(out)));
    for_each_index(out, [&](const std::vector<std::int64_t>& idx) {
        std::int64_t ia = 0, ib = 0;
        for (std::size_t k = 0; k < rank; ++k) {
            ia += idx[k] * sa[k];
            ib += idx[k] * sb[k];
        }
        r.push_back(f(a[static_cast<std::size_t>(ia)], b[static_cast<std::size_t>(ib)]));
    });
    return r;
}

// Float input is returned as a copy. For integers the values are converted, and the dtype is left
// at the default of a new Tensor.
Tensor to_float(const Tensor& t) {
    if (t.dtype == DType::Float) return t;
    Tensor r;
    r.shape = t.shape;
    r.f.assign(t.i.begin(), t.i.end());
    return r;
}

// Handles Add and Mul on constants, with anything but Mul treated as addition. The result keeps
// the operands' type, and mixed types are refused instead of converted.
Result<Tensor> fold_binary(const Node& n, const Tensor& a0, const Tensor& b0) {
    VLMX_TRY_ASSIGN(out, broadcast_shapes(n, a0.shape, b0.shape));
    VLMX_TRY(check_shape(n, out));
    const bool mul = n.op == "Mul";
    Tensor r;
    r.shape = out;
    if (a0.dtype == DType::Int64 && b0.dtype == DType::Int64) {
        r.dtype = DType::Int64;
        r.i = broadcast_apply(out, a0.shape, a0.i, b0.shape, b0.i, [mul](std::int64_t x, std::int64_t y) {
            // Wrap like two's-complement hardware instead of overflowing.
            const auto ux = static_cast<std::uint64_t>(x), uy = static_cast<std::uint64_t>(y);
            return static_cast<std::int64_t>(mul ? ux * uy : ux + uy);
        });
    } else {
        if (a0.dtype != b0.dtype)
            return std::unexpected(node_error(n, "operands have different element types"));
        r.f = broadcast_apply(out, a0.shape, a0.f, b0.shape, b0.f,
                              [mul](float x, float y) { return mul ? x * y : x + y; });
    }
    return r;
}

// The target is an ONNX element type code. The executor has two element types, so a whole group of
// codes leads to each of them, and codes outside both groups are an error.
Result<Tensor> fold_cast(const Node& n, const Tensor& x) {
    VLMX_TRY_ASSIGN(to, n.int_attr("to", 1));
    Tensor r;
    r.shape = x.shape;
    if (to == 1 || to == 11 || to == 10 || to == 16) {
        r = to_float(x);
        return r;
    }
    if (to == 7 || to == 6 || to == 5 || to == 4 || to == 3 || to == 2 || to == 12 || to == 13 || to == 9) {
        r.dtype = DType::Int64;
        if (x.dtype == DType::Int64)
            r.i = x.i;
        else {
            for (float v : x.f) {
                // Converting NaN, an infinity or a value beyond int64 to an integer is undefined
                // in C++. The limit lies slightly below 2^63, which is about 9.22e18. Values that
                // pass are truncated toward zero, so -1.7 becomes -1.
                if (!std::isfinite(v) || std::fabs(v) >= 9.2e18f)
                    return std::unexpected(node_error(n, "a value does not fit an integer"));
                r.i.push_back(static_cast<std::int64_t>(v));
            }
        }
        if (to == 9)
            for (auto& v : r.i) v = v != 0;
        return r;
    }
    return std::unexpected(node_error(n, fmt::format("cast to element type {} is not supported", to)));
}

// Accumulates into a shape that keeps the reduced axes at size 1, then relabels the result with
// the output shape. The axes are interpreted by reduce_params, which receives the second input
// when it is a constant.
Result<Tensor> fold_reduce(const Node& n, const Tensor& x, const Values& vals) {
    const ValueInfo* av = input_info(n, vals, 1);
    VLMX_TRY_ASSIGN(p, reduce_params(n, x.shape, av && av->constant ? av->constant.get() : nullptr));
    Tensor xf = to_float(x);
    const bool is_max = n.op == "ReduceMax";
    Shape kept;  // output index space with kept dims
    for (std::size_t k = 0; k < x.shape.size(); ++k) kept.push_back(p.reduced[k] ? 1 : x.shape[k]);
    const auto ks = strides_of(kept);
    // Starting values that the first element replaces or leaves unchanged: minus infinity for a
    // maximum and 0 for a sum.
    std::vector<float> acc(static_cast<std::size_t>(numel(kept)),
                           is_max ? -std::numeric_limits<float>::infinity() : 0.f);
    // Counts along with the row-major visit, so it is the offset of the current element without
    // recomputing it from the index.
    std::size_t flat = 0;
    for_each_index(x.shape, [&](const std::vector<std::int64_t>& idx) {
        std::int64_t o = 0;
        // Reduced axes are left out of the offset, so elements that differ just along them share
        // an accumulator. For {2, 3} reduced over axis 1, the index (1, 2) goes to accumulator 1.
        for (std::size_t k = 0; k < idx.size(); ++k)
            if (!p.reduced[k]) o += idx[k] * ks[k];
        float& a = acc[static_cast<std::size_t>(o)];
        const float v = xf.f[flat++];
        a = is_max ? std::max(a, v) : a + v;
    });
    Tensor r;
    r.shape = p.out_shape;
    if (x.dtype == DType::Int64) {
        r.dtype = DType::Int64;
        for (float v : acc) r.i.push_back(static_cast<std::int64_t>(v));
    } else {
        r.f = std::move(acc);
    }
    return r;
}

// Takes the first value attribute found, with the tensor form ahead of the others. The scalar
// forms leave the shape empty, and the list forms give one axis as long as the list.
Result<Tensor> constant_node(const Node& n) {
    if (const Attr* a = n.attr("value")) {
        if (a->kind != Attr::Kind::Tensor) return std::unexpected(node_error(n, "value is not a tensor"));
        return *a->t;
    }
    Tensor t;
    if (const Attr* a = n.attr("value_float")) {
        t.f = {a->f};
        return t;
    }
    if (const Attr* a = n.attr("value_floats")) {
        t.f = a->floats;
        t.shape = {static_cast<std::int64_t>(a->floats.size())};
        return t;
    }
    // The float forms have returned by now, so what follows fills the integer vector.
    t.dtype = DType::Int64;
    if (const Attr* a = n.attr("value_int")) {
        t.i = {a->i};
        return t;
    }
    if (const Attr* a = n.attr("value_ints")) {
        t.i = a->ints;
        t.shape = {static_cast<std::int64_t>(a->ints.size())};
        return t;
    }
    return std::unexpected(node_error(n, "has no supported value attribute"));
}

Result<Tensor> constant_of_shape(const Node& n, const Values& vals) {
    VLMX_TRY_ASSIGN(shape, const_ints(n, vals, 0, "the shape"));
    Tensor r;
    r.shape = shape;
    // Must come before numel and the fill, since the shape is data from the model and decides how
    // much is allocated.
    VLMX_TRY(check_shape(n, r.shape));
    const auto count = static_cast<std::size_t>(numel(r.shape));
    // The one-element tensor sets both value and type. Without the attribute the result is float
    // zeros.
    if (const Attr* a = n.attr("value")) {
        if (a->kind != Attr::Kind::Tensor || a->t->size() != 1)
            return std::unexpected(node_error(n, "value must be a tensor of one element"));
        r.dtype = a->t->dtype;
        if (r.dtype == DType::Float)
            r.f.assign(count, a->t->f[0]);
        else
            r.i.assign(count, a->t->i[0]);
    } else {
        r.f.assign(count, 0.f);
    }
    return r;
}

// Evaluates an index map on constant tensors. The inputs must share one element type, because the
// first one decides which vector is read for all of them; infer() checks this for Concat.
Tensor apply_map(const IndexMap& m, const std::vector<const Tensor*>& ins) {
    Tensor r;
    r.shape = m.shape;
    r.dtype = ins[0]->dtype;
    const std::int64_t low = (std::int64_t{1} << kMapShift) - 1;
    for (auto s : m.src) {
        // Has to be tested before the entry is split, because -1 marks a fill position and carries
        // no input number.
        if (s < 0) {
            if (r.dtype == DType::Float)
                r.f.push_back(m.fill);
            else
                r.i.push_back(static_cast<std::int64_t>(m.fill));
            continue;
        }
        // For operators with one data input the upper part is 0, so this selects the first tensor.
        const Tensor* t = ins[static_cast<std::size_t>(s >> kMapShift)];
        const auto k = static_cast<std::size_t>(s & low);
        if (r.dtype == DType::Float)
            r.f.push_back(t->f[k]);
        else
            r.i.push_back(t->i[k]);
    }
    return r;
}

// Names other than the two tested give tanh, so callers must pass one of Relu, Sigmoid or Tanh.
float unary(const std::string& op, float v) {
    if (op == "Relu") return v > 0 ? v : 0.f;
    if (op == "Sigmoid") return 1.f / (1.f + std::exp(-v));
    return std::tanh(v);
}

// The gate for the whole graph. An operator added here also needs a branch in infer() or
// compute_shapes(), otherwise it passes this check and fails later.
bool supported(const std::string& op) {
    static const char* const ops[] = {
        "Add",           "Cast",   "Concat",    "Constant",  "ConstantOfShape", "Conv",
        "ConvTranspose", "Einsum", "GRU",       "Gather",    "MatMul",          "Mul",
        "Pad",           "Relu",   "Reshape",   "Shape",     "Sigmoid",         "Slice",
        "Squeeze",       "Tanh",   "Transpose", "Unsqueeze", "ReduceMax",       "ReduceSum"};
    for (const char* o : ops)
        if (op == o) return true;
    return false;
}

// Output shapes of the operators that compute at run time.
Result<std::vector<Shape>> compute_shapes(const Node& n, const Values& vals) {
    // Derives shapes without touching data. The vector returned has one shape per output the
    // operator can produce, in order, and omitted inputs appear as null in `in`.
    std::vector<const Shape*> in;
    for (std::size_t k = 0; k < n.inputs.size(); ++k) {
        const ValueInfo* v = input_info(n, vals, k);
        in.push_back(v ? &v->shape : nullptr);
    }
    // Checks that the leading `count` inputs are present and then that each given input is float.
    // Branches call it before they dereference entries of `in`.
    auto need = [&](std::size_t count) -> Result<void> {
        for (std::size_t k = 0; k < count; ++k)
            if (k >= in.size() || !in[k])
                return std::unexpected(node_error(n, fmt::format("needs at least {} inputs", count)));
        for (std::size_t k = 0; k < in.size(); ++k) {
            const ValueInfo* v = input_info(n, vals, k);
            if (v && v->dtype != DType::Float)
                return std::unexpected(
                    node_error(n, "integer tensors computed at run time are not supported"));
        }
        return {};
    };
    if (n.op == "Add" || n.op == "Mul") {
        VLMX_TRY(need(2));
        VLMX_TRY_ASSIGN(s, broadcast_shapes(n, *in[0], *in[1]));
        return std::vector<Shape>{s};
    }
    if (n.op == "Relu" || n.op == "Sigmoid" || n.op == "Tanh") {
        VLMX_TRY(need(1));
        return std::vector<Shape>{*in[0]};
    }
    if (n.op == "Conv" || n.op == "ConvTranspose") {
        VLMX_TRY(need(2));
        const ValueInfo* w = input_info(n, vals, 1);
        const ValueInfo* b = input_info(n, vals, 2);
        // Weights must be constants, and so must the bias where there is one. The preceding check
        // guarantees that `w` is not null.
        if (!w->constant || (b && !b->constant))
            return std::unexpected(node_error(n, "weights computed at run time are not supported"));
        VLMX_TRY_ASSIGN(p, conv_params(n, *in[0], *in[1], b ? &b->shape : nullptr, n.op == "ConvTranspose"));
        return std::vector<Shape>{p.out_shape};
    }
    if (n.op == "MatMul") {
        VLMX_TRY(need(2));
        VLMX_TRY_ASSIGN(p, matmul_params(n, *in[0], *in[1]));
        return std::vector<Shape>{p.out_shape};
    }
    if (n.op == "Einsum") {
        // Asking for as many inputs as the node lists means that none of them may be omitted.
        VLMX_TRY(need(in.size()));
        VLMX_TRY_ASSIGN(p, einsum_params(n, in));
        return std::vector<Shape>{p.out_shape};
    }
    if (n.op == "GRU") {
        VLMX_TRY(need(3));
        for (std::size_t k = 1; k < in.size(); ++k) {
            const ValueInfo* v = input_info(n, vals, k);
            // Input 5, the initial state, is the one besides the data that may be computed at run
            // time.
            if (v && !v->constant && k != 5)
                return std::unexpected(node_error(n, "weights computed at run time are not supported"));
        }
        VLMX_TRY_ASSIGN(p, gru_params(n, in));
        // Two shapes, for the full sequence and for the final state. A node may use either or
        // both.
        return std::vector<Shape>{p.y_shape, p.yh_shape};
    }
    if (n.op == "ReduceMax" || n.op == "ReduceSum") {
        VLMX_TRY(need(1));
        const ValueInfo* av = input_info(n, vals, 1);
        if (av && !av->constant)
            return std::unexpected(node_error(n, "axes must be known when the graph is loaded"));
        VLMX_TRY_ASSIGN(p, reduce_params(n, *in[0], av ? av->constant.get() : nullptr));
        return std::vector<Shape>{p.out_shape};
    }
    return std::unexpected(node_error(n, "is not supported"));
}

}  // namespace

// Operators whose output elements are copies of input elements or a fill value, and which can
// therefore be described by an index map.
bool is_structural(const std::string& op) {
    return op == "Transpose" || op == "Slice" || op == "Gather" || op == "Concat" || op == "Pad";
}

// Operators that keep the elements in order, so at run time the shape is the one thing that
// changes.
bool is_view(const std::string& op) {
    return op == "Reshape" || op == "Squeeze" || op == "Unsqueeze" || op == "Cast";
}

// Expects an operator accepted by is_structural(), as any name not tested ends up as Pad. The
// operator set matters for Slice and Pad, which read their parameters from different places
// depending on it.
Result<IndexMap> structural_map(const Node& n, const Values& vals, std::int64_t opset) {
    if (n.op == "Concat") return map_concat(n, vals);
    const ValueInfo* x = input_info(n, vals, 0);
    if (!x) return std::unexpected(node_error(n, "needs an input"));
    if (n.op == "Transpose") return map_transpose(n, x->shape);
    if (n.op == "Slice") return map_slice(n, vals, x->shape, opset);
    if (n.op == "Gather") return map_gather(n, vals, x->shape);
    return map_pad(n, vals, x->shape, opset);
}

// The table is indexed by value id and belongs to the given frame count: shapes, and constants
// derived from shapes, can differ for another count. The first problem found ends the walk with an
// error.
Result<Values> infer(const Graph& g, std::int64_t frames) {
    Values vals(g.names.size());
    for (std::size_t k = 0; k < g.names.size(); ++k) {
        if (g.constants[k]) {
            vals[k].known = true;
            vals[k].constant = g.constants[k];
            vals[k].shape = g.constants[k]->shape;
            vals[k].dtype = g.constants[k]->dtype;
        }
    }
    // Runs after the constants so that a declared input counts as run-time data. Its time axis is
    // replaced by the actual frame count, which leaves a fully concrete shape.
    for (std::size_t k = 0; k < g.inputs.size(); ++k) {
        ValueInfo& v = vals[static_cast<std::size_t>(g.inputs[k])];
        v.known = true;
        v.constant = nullptr;
        v.shape = g.input_shapes[k];
        for (auto& d : v.shape)
            if (d == kTime) d = frames;
        v.dtype = DType::Float;
    }

    for (const Node& n : g.nodes) {
        if (!supported(n.op))
            return std::unexpected(Error(
                fmt::format("unsupported operator {} (node {})", escaped_name(n.op), quoted_name(n.name))));
        // Stays true when the given inputs are all constants. Omitted inputs do not count against
        // it.
        bool all_const = true;
        for (std::size_t k = 0; k < n.inputs.size(); ++k) {
            const int id = n.inputs[k];
            if (id < 0) continue;
            const ValueInfo& v = vals[static_cast<std::size_t>(id)];
            // Since nodes are visited once in stored order, an unknown input means the order is
            // not topological or that nothing produces the value.
            if (!v.known)
                return std::unexpected(
                    node_error(n, fmt::format("uses {} before it is computed",
                                              quoted_name(g.names[static_cast<std::size_t>(id)]))));
            if (!v.constant) all_const = false;
        }
        // A value is set once. This also stops a node from overwriting an initializer or a
        // declared input, both of which are known before the walk starts.
        for (int id : n.outputs)
            if (id >= 0 && vals[static_cast<std::size_t>(id)].known)
                return std::unexpected(
                    node_error(n, fmt::format("computes {} a second time",
                                              quoted_name(g.names[static_cast<std::size_t>(id)]))));
        if (n.outputs.empty() || n.outputs[0] < 0) return std::unexpected(node_error(n, "has no output"));
        // The reference stays valid for the whole iteration because the table is not resized.
        ValueInfo& out = vals[static_cast<std::size_t>(n.outputs[0])];

        // Records a folded result as the node's first output. Type and shape are copied out before
        // the tensor is moved into shared ownership.
        auto set_const = [&](Tensor t) -> Result<void> {
            VLMX_TRY(check_shape(n, t.shape));
            out.known = true;
            out.dtype = t.dtype;
            out.shape = t.shape;
            out.constant = std::make_shared<const Tensor>(std::move(t));
            return {};
        };
        auto in_const = [&](std::size_t k) -> const Tensor* {
            const ValueInfo* v = input_info(n, vals, k);
            return v ? v->constant.get() : nullptr;
        };

        if (n.op == "Constant") {
            VLMX_TRY_ASSIGN(t, constant_node(n));
            VLMX_TRY(set_const(std::move(t)));
            continue;
        }
        if (n.op == "ConstantOfShape") {
            VLMX_TRY_ASSIGN(t, constant_of_shape(n, vals));
            VLMX_TRY(set_const(std::move(t)));
            continue;
        }
        // Needs the input's shape but not its data, so it folds even for values computed at run
        // time. Shape arithmetic that follows from it, such as a reshape target, then becomes
        // constant as well.
        if (n.op == "Shape") {
            const ValueInfo* x = input_info(n, vals, 0);
            if (!x) return std::unexpected(node_error(n, "needs an input"));
            Tensor t;
            t.dtype = DType::Int64;
            t.i = x->shape;
            t.shape = {static_cast<std::int64_t>(x->shape.size())};
            VLMX_TRY(set_const(std::move(t)));
            continue;
        }
        if (is_structural(n.op)) {
            // The map is built even when nothing can be folded, because it validates the
            // parameters and supplies the output shape.
            VLMX_TRY_ASSIGN(m, structural_map(n, vals, g.opset));
            VLMX_TRY(check_shape(n, m.shape));
            if (all_const) {
                std::vector<const Tensor*> ins;
                for (std::size_t k = 0; k < n.inputs.size(); ++k) ins.push_back(in_const(k));
                // apply_map takes the type from the first input, so a mixed Concat would read an
                // empty vector of the other type.
                if (n.op == "Concat")
                    for (const Tensor* t : ins)
                        if (t->dtype != ins[0]->dtype)
                            return std::unexpected(node_error(n, "operands have different element types"));
                VLMX_TRY(set_const(apply_map(m, ins)));
                continue;
            }
            // At least one input is run-time data here and thus float, so an integer constant
            // cannot be joined to it.
            if (n.op == "Concat") {
                for (std::size_t k = 0; k < n.inputs.size(); ++k)
                    if (input_info(n, vals, k)->dtype != DType::Float)
                        return std::unexpected(node_error(n, "operands have different element types"));
            }
            out.known = true;
            out.shape = m.shape;
            out.dtype = DType::Float;
            continue;
        }
        if (is_view(n.op)) {
            const ValueInfo* x = input_info(n, vals, 0);
            if (!x) return std::unexpected(node_error(n, "needs an input"));
            // Cast is the one view that can change element values, so its constants are folded
            // separately instead of getting a new shape.
            if (n.op == "Cast" && all_const) {
                VLMX_TRY_ASSIGN(t, fold_cast(n, *x->constant));
                VLMX_TRY(set_const(std::move(t)));
                continue;
            }
            if (n.op == "Cast") {
                VLMX_TRY_ASSIGN(to, n.int_attr("to", 1));
                // Run-time data is float already, which makes a cast to ONNX type 1, FLOAT, a
                // plain view. Other targets would need a conversion at run time.
                if (to != 1)
                    return std::unexpected(node_error(
                        n, "casting float data computed at run time to another type is not supported"));
            }
            VLMX_TRY_ASSIGN(s, view_shape(n, vals, x->shape, g.opset));
            VLMX_TRY(check_shape(n, s));
            // The elements stay in order, so a copy with the new shape is the complete result.
            if (all_const) {
                Tensor t = *x->constant;
                t.shape = s;
                VLMX_TRY(set_const(std::move(t)));
                continue;
            }
            out.known = true;
            out.shape = s;
            out.dtype = DType::Float;
            continue;
        }
        // Folding arithmetic keeps integer shape computations possible, since integer operands are
        // refused by compute_shapes().
        if (all_const && (n.op == "Add" || n.op == "Mul")) {
            const Tensor* a = in_const(0);
            const Tensor* b = in_const(1);
            if (!a || !b) return std::unexpected(node_error(n, "needs two inputs"));
            VLMX_TRY_ASSIGN(t, fold_binary(n, *a, *b));
            VLMX_TRY(set_const(std::move(t)));
            continue;
        }
        if (all_const && (n.op == "Relu" || n.op == "Sigmoid" || n.op == "Tanh")) {
            const Tensor* a = in_const(0);
            if (!a) return std::unexpected(node_error(n, "needs an input"));
            // Integer constants are converted first, so the result of an activation is float.
            Tensor t = to_float(*a);
            for (auto& v : t.f) v = unary(n.op, v);
            VLMX_TRY(set_const(std::move(t)));
            continue;
        }
        if (all_const && (n.op == "ReduceMax" || n.op == "ReduceSum")) {
            const Tensor* a = in_const(0);
            if (!a) return std::unexpected(node_error(n, "needs an input"));
            VLMX_TRY_ASSIGN(t, fold_reduce(n, *a, vals));
            VLMX_TRY(set_const(std::move(t)));
            continue;
        }
        // Reached by operators with run-time inputs, and also by ones such as Conv or MatMul whose
        // inputs are all constant but which have no folding. Their outputs are recorded as
        // run-time values.
        VLMX_TRY_ASSIGN(shapes, compute_shapes(n, vals));
        for (std::size_t k = 0; k < n.outputs.size(); ++k) {
            const int id = n.outputs[k];
            if (id < 0) continue;
            // Checked before the shape is read, so a node that names too many outputs cannot index
            // past the list.
            if (k >= shapes.size())
                return std::unexpected(node_error(n, "has more outputs than it computes"));
            VLMX_TRY(check_shape(n, shapes[k]));
            // Empty results are refused for computing operators, although folded constants may be
            // empty.
            if (numel(shapes[k]) == 0)
                return std::unexpected(
                    node_error(n, fmt::format("gives the empty shape {}", shape_text(shapes[k]))));
            ValueInfo& o = vals[static_cast<std::size_t>(id)];
            o.known = true;
            o.shape = shapes[k];
            o.dtype = DType::Float;
        }
    }
    // A selected output may be a declared input or a constant as well as a computed value, as long
    // as it is known and float.
    for (int id : g.outputs) {
        const ValueInfo& v = vals[static_cast<std::size_t>(id)];
        if (!v.known)
            return std::unexpected(Error(fmt::format("output {} is never computed",
                                                     quoted_name(g.names[static_cast<std::size_t>(id)]))));
        if (v.dtype != DType::Float)
            return std::unexpected(Error(
                fmt::format("output {} is not float32", quoted_name(g.names[static_cast<std::size_t>(id)]))));
    }
    return vals;
}

}  // namespace onnx_stream::detail
