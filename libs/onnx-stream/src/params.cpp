/*
 * Reads the attributes of a node, checks them against the shapes of its operands and returns plain
 * parameters together with the output shape. There is one such function each for convolution, GRU,
 * matrix product, einsum and reduction, and they share no state. What does not fit or is not
 * supported comes back as an error that starts with the label of the node, so users of the
 * parameters need not repeat the checks. The matrix product relies on broadcast_shapes for its
 * leading axes, einsum on letter_index for its tables.
 */
#include "params.hpp"

#include <fmt/format.h>

#include <algorithm>
#include "vlmx/try.hpp"

namespace onnx_stream::detail {
namespace {

Error node_error(const Node& n, std::string text) { return Error(fmt::format("{}: {}", n.label(), text)); }

}  // namespace

// Maps a to z onto 0 to 25 and A to Z onto 26 to 51, the slots of the 52-entry tables in
// einsum_params; -1 marks other characters.
int letter_index(char c) {
    if (c >= 'a' && c <= 'z') return c - 'a';
    if (c >= 'A' && c <= 'Z') return 26 + (c - 'A');
    return -1;
}

// Lines the shapes up at their last axes and treats missing leading axes as 1: {4, 1, 5} with {3,
// 1} gives {4, 3, 5}.
Result<Shape> broadcast_shapes(const Node& n, const Shape& a, const Shape& b) {
    const std::size_t rank = std::max(a.size(), b.size());
    Shape out(rank);
    for (std::size_t k = 0; k < rank; ++k) {
        // The sum is compared before anything is subtracted because the sizes are unsigned. With
        // rank 3 and two axes in a, k = 0 yields 1 and k = 1 reads a[0].
        const std::int64_t da = k + a.size() >= rank ? a[k + a.size() - rank] : 1;
        const std::int64_t db = k + b.size() >= rank ? b[k + b.size() - rank] : 1;
        if (da != db && da != 1 && db != 1)
            return std::unexpected(node_error(
                n, fmt::format("shapes {} and {} do not broadcast", shape_text(a), shape_text(b))));
        // Takes the other size when one is 1, so 1 against 0 gives 0 rather than the maximum.
        out[k] = da == 1 ? db : da;
    }
    return out;
}

// Handles rank 3 as a picture of height 1, so one set of formulas serves both ranks. bias may be
// null when the node has none. The checks run in an order that lets later lines index and divide
// freely.
Result<ConvParams> conv_params(const Node& n, const Shape& x, const Shape& w, const Shape* bias,
                               bool transpose) {
    ConvParams p;
    p.transpose = transpose;
    if ((x.size() != 3 && x.size() != 4) || w.size() != x.size())
        return std::unexpected(node_error(n, fmt::format("input {} and weight {} must both have rank 3 or 4",
                                                         shape_text(x), shape_text(w))));
    p.spatial = static_cast<int>(x.size()) - 2;
    const bool one_d = p.spatial == 1;
    p.n = x[0];
    p.c_in = x[1];
    p.h = one_d ? 1 : x[2];
    p.w = x.back();
    VLMX_TRY_ASSIGN(group, n.int_attr("group", 1));
    p.group = group;
    // Must precede the remainders by p.group below, which would divide by zero.
    if (p.group < 1) return std::unexpected(node_error(n, "group must be at least 1"));
    p.kh = one_d ? 1 : w[2];
    p.kw = w.back();
    if (transpose) {
        // A transposed weight starts with the input channels and then holds output channels per
        // group: {8, 4, 3, 3} with 2 groups gives 8 output channels.
        if (w[0] != p.c_in)
            return std::unexpected(
                node_error(n, fmt::format("weight {} does not fit input {}", shape_text(w), shape_text(x))));
        p.c_out = w[1] * p.group;
    } else {
        p.c_out = w[0];
        // An ordinary weight is the other way round: {16, 4, 3, 3} with 2 groups needs 8 input
        // channels and gives 16.
        if (w[1] * p.group != p.c_in || p.c_out % p.group != 0)
            return std::unexpected(node_error(n, fmt::format("weight {} does not fit input {} with {} groups",
                                                             shape_text(w), shape_text(x), p.group)));
    }
    if (p.c_in % p.group != 0)
        return std::unexpected(
            node_error(n, fmt::format("{} input channels do not split into {} groups", p.c_in, p.group)));
    if (bias && (bias->size() != 1 || (*bias)[0] != p.c_out))
        return std::unexpected(node_error(
            n, fmt::format("bias {} does not fit {} output channels", shape_text(*bias), p.c_out)));

    // An absent attribute becomes count copies of the fallback; one of the wrong length is an
    // error, so the fixed indices below stay in range.
    auto pick = [&](std::string_view key, std::size_t count,
                    std::int64_t fallback) -> Result<std::vector<std::int64_t>> {
        VLMX_TRY_ASSIGN(v, n.ints_attr(key));
        if (!v) return std::vector<std::int64_t>(count, fallback);
        if (v->size() != count)
            return std::unexpected(
                node_error(n, fmt::format("attribute '{}' must hold {} values", key, count)));
        return *v;
    };
    const std::size_t sp = static_cast<std::size_t>(p.spatial);
    VLMX_TRY_ASSIGN(kshape, n.ints_attr("kernel_shape"));
    // The kernel size is already known from the weight; the attribute is only checked for
    // agreement.
    if (kshape) {
        Shape want(w.begin() + 2, w.end());
        if (*kshape != want)
            return std::unexpected(
                node_error(n, fmt::format("kernel_shape does not match weight {}", shape_text(w))));
    }
    VLMX_TRY_ASSIGN(strides, pick("strides", sp, 1));
    VLMX_TRY_ASSIGN(dil, pick("dilations", sp, 1));
    VLMX_TRY_ASSIGN(pads, pick("pads", 2 * sp, 0));
    VLMX_TRY_ASSIGN(auto_pad, n.string_attr("auto_pad", "NOTSET"));
    // VALID means no padding, so it overrides pads that the node also carries.
    if (auto_pad == "VALID")
        std::fill(pads.begin(), pads.end(), 0);
    else if (auto_pad != "NOTSET")
        return std::unexpected(node_error(n, fmt::format("auto_pad {} is not supported", auto_pad)));
    // The upper limit rejects huge values before they enter the products below.
    for (auto v : strides)
        if (v < 1 || v > kMaxElements) return std::unexpected(node_error(n, "strides must be positive"));
    for (auto v : dil)
        if (v < 1 || v > kMaxElements) return std::unexpected(node_error(n, "dilations must be positive"));
    for (auto v : pads)
        if (v < 0 || v > kMaxElements) return std::unexpected(node_error(n, "pads must not be negative"));
    // The vertical fields are not set here and keep the defaults of ConvParams.
    if (one_d) {
        p.sw = strides[0];
        p.dw = dil[0];
        p.pl = pads[0];
        p.pr = pads[1];
    } else {
        p.sh = strides[0];
        p.sw = strides[1];
        p.dh = dil[0];
        p.dw = dil[1];
        // pads lists the starts of all axes first, then the ends: top, left, bottom, right.
        p.pt = pads[0];
        p.pl = pads[1];
        p.pb = pads[2];
        p.pr = pads[3];
    }
    if (transpose) {
        VLMX_TRY_ASSIGN(outpad, pick("output_padding", sp, 0));
        VLMX_TRY_ASSIGN(oshape, n.ints_attr("output_shape"));
        if (oshape) return std::unexpected(node_error(n, "attribute output_shape is not supported"));
        if (one_d)
            p.opw = outpad[0];
        else {
            p.oph = outpad[0];
            p.opw = outpad[1];
        }
        // Rejected only when it reaches both the stride and the dilation: stride 2 with dilation 1
        // allows 0 or 1.
        if (p.oph > kMaxElements || p.opw > kMaxElements || p.oph < 0 || p.opw < 0 ||
            (p.oph >= p.sh && p.oph >= p.dh) || (p.opw >= p.sw && p.opw >= p.dw))
            return std::unexpected(
                node_error(n, "output_padding must be smaller than the stride or the dilation"));
        // Width 5, stride 2, kernel 3, dilation 1, output padding 1 and pads of 1 on both sides
        // give 2*4 + 1 + 2 + 1 - 2 = 10.
        p.oh = p.sh * (p.h - 1) + p.oph + (p.kh - 1) * p.dh + 1 - p.pt - p.pb;
        p.ow = p.sw * (p.w - 1) + p.opw + (p.kw - 1) * p.dw + 1 - p.pl - p.pr;
    } else {
        // The extent a dilated kernel covers: 3 taps with dilation 2 span 5 elements.
        const std::int64_t eh = (p.kh - 1) * p.dh + 1, ew = (p.kw - 1) * p.dw + 1;
        const std::int64_t hh = p.h + p.pt + p.pb, ww = p.w + p.pl + p.pr;
        // Must come before the division, which truncates toward zero: an input one element short
        // at stride 2 would give -1 / 2 + 1 = 1 instead of an error.
        if (hh < eh || ww < ew)
            return std::unexpected(
                node_error(n, fmt::format("input {} is smaller than the kernel of weight {}", shape_text(x),
                                          shape_text(w))));
        p.oh = (hh - eh) / p.sh + 1;
        // Width 8 with pads of 1 on both sides, kernel 3 and stride 2 gives (10 - 3) / 2 + 1 = 4;
        // a last partial step is dropped.
        p.ow = (ww - ew) / p.sw + 1;
    }
    // In the transposed case the pads can use up the whole output, which the earlier checks do not
    // catch.
    if (p.oh < 1 || p.ow < 1 || p.n < 1)
        return std::unexpected(node_error(n, fmt::format("input {} gives an empty output", shape_text(x))));
    p.out_shape = one_d ? Shape{p.n, p.c_out, p.ow} : Shape{p.n, p.c_out, p.oh, p.ow};
    return p;
}

// Inputs are found by position: X, W, R, B, sequence_lens, initial_h. Options that would change
// the result but are not supported are refused rather than ignored.
Result<GruParams> gru_params(const Node& n, const std::vector<const Shape*>& in) {
    GruParams p;
    // An optional input can be missing in two ways, a short list or a null entry; both read as
    // null.
    auto shape = [&](std::size_t k) -> const Shape* { return k < in.size() ? in[k] : nullptr; };
    if (!shape(0) || !shape(1) || !shape(2))
        return std::unexpected(node_error(n, "needs the inputs X, W and R"));
    const Shape& x = *shape(0);
    const Shape& w = *shape(1);
    const Shape& r = *shape(2);
    VLMX_TRY_ASSIGN(hidden, n.int_attr("hidden_size", 0));
    VLMX_TRY_ASSIGN(direction, n.string_attr("direction", "forward"));
    VLMX_TRY_ASSIGN(lbr, n.int_attr("linear_before_reset", 0));
    if (direction != "forward")
        return std::unexpected(node_error(n, fmt::format("direction {} is not supported", direction)));
    if (n.attr("clip")) return std::unexpected(node_error(n, "attribute clip is not supported"));
    if (const Attr* a = n.attr("activations")) {
        if (a->kind != Attr::Kind::Strings || a->strings != std::vector<std::string>{"Sigmoid", "Tanh"})
            return std::unexpected(node_error(n, "only the activations Sigmoid and Tanh are supported"));
    }
    if (n.attr("layout")) {
        VLMX_TRY_ASSIGN(layout, n.int_attr("layout", 0));
        if (layout != 0) return std::unexpected(node_error(n, "layout 1 is not supported"));
    }
    if (x.size() != 3 || w.size() != 3 || r.size() != 3)
        return std::unexpected(node_error(n, fmt::format("X {}, W {} and R {} must have rank 3",
                                                         shape_text(x), shape_text(w), shape_text(r))));
    p.seq = x[0];
    p.batch = x[1];
    p.input = x[2];
    // Without the attribute the size comes from W, whose rows stack two gates and the candidate:
    // 768 rows give 256. The shape check below catches a row count that does not divide by 3.
    if (hidden <= 0) hidden = w[1] / 3;
    if (hidden < 1 || hidden > kMaxElements)
        return std::unexpected(node_error(n, fmt::format("hidden size {} is out of range", hidden)));
    p.hidden = hidden;
    p.linear_before_reset = lbr != 0;
    if (w != Shape{1, 3 * hidden, p.input} || r != Shape{1, 3 * hidden, hidden})
        return std::unexpected(
            node_error(n, fmt::format("W {} and R {} do not fit X {} with hidden size {}", shape_text(w),
                                      shape_text(r), shape_text(x), hidden)));
    if (const Shape* b = shape(3)) {
        // Six parts, because W and R each bring their own three bias vectors.
        if (*b != Shape{1, 6 * hidden})
            return std::unexpected(
                node_error(n, fmt::format("B {} does not fit hidden size {}", shape_text(*b), hidden)));
        p.has_bias = true;
    }
    if (shape(4)) return std::unexpected(node_error(n, "sequence_lens is not supported"));
    if (const Shape* h0 = shape(5)) {
        if (*h0 != Shape{1, p.batch, hidden})
            return std::unexpected(
                node_error(n, fmt::format("initial_h {} does not fit batch {} and hidden size {}",
                                          shape_text(*h0), p.batch, hidden)));
        p.has_initial_h = true;
    }
    // Y holds the hidden state of every step, Y_h only the last one. The axis of size 1 is the
    // single direction.
    p.y_shape = {p.seq, 1, p.batch, hidden};
    p.yh_shape = {1, p.batch, hidden};
    return p;
}

// One-dimensional operands are widened to matrices for the calculation, and the added axis is left
// out of the result: {3} times {3, 4} gives {4}.
Result<MatMulParams> matmul_params(const Node& n, const Shape& a0, const Shape& b0) {
    if (a0.empty() || b0.empty()) return std::unexpected(node_error(n, "operands must not be scalars"));
    Shape a = a0, b = b0;
    const bool a_vec = a.size() == 1, b_vec = b.size() == 1;
    // A vector on the left becomes a row, one on the right a column.
    if (a_vec) a.insert(a.begin(), 1);
    if (b_vec) b.push_back(1);
    MatMulParams p;
    p.m = a[a.size() - 2];
    p.k = a.back();
    p.n = b.back();
    if (b[b.size() - 2] != p.k)
        return std::unexpected(
            node_error(n, fmt::format("shapes {} and {} do not multiply", shape_text(a0), shape_text(b0))));
    Shape ab(a.begin(), a.end() - 2), bb(b.begin(), b.end() - 2);
    auto batch = broadcast_shapes(n, ab, bb);
    // Replaces the broadcast error, which would name only the batch axes, by one with the full
    // shapes.
    if (!batch)
        return std::unexpected(
            node_error(n, fmt::format("shapes {} and {} do not multiply", shape_text(a0), shape_text(b0))));
    p.batch = *batch;
    const std::size_t rank = p.batch.size();
    p.a_batch_stride.assign(rank, 0);
    p.b_batch_stride.assign(rank, 0);
    std::int64_t sa = 1, sb = 1;
    // Strides count whole matrices and are built from the last axis backwards. A stride of 0
    // reuses the same matrix along a broadcast axis: batches {2, 3} and {3} give {3, 1} and {0,
    // 1}.
    for (std::size_t k = rank; k-- > 0;) {
        const std::int64_t da = k + ab.size() >= rank ? ab[k + ab.size() - rank] : 1;
        const std::int64_t db = k + bb.size() >= rank ? bb[k + bb.size() - rank] : 1;
        p.a_batch_stride[k] = da == 1 ? 0 : sa;
        p.b_batch_stride[k] = db == 1 ? 0 : sb;
        sa *= da;
        sb *= db;
    }
    p.out_shape = p.batch;
    if (!a_vec) p.out_shape.push_back(p.m);
    if (!b_vec) p.out_shape.push_back(p.n);
    return p;
}

// Accepts one or two operands and gives each letter one size across all terms. For "bij,bjk->bik"
// with {8, 2, 3} and {8, 3, 4} the output shape is {8, 2, 4}.
Result<EinsumParams> einsum_params(const Node& n, const std::vector<const Shape*>& in) {
    VLMX_TRY_ASSIGN(eq0, n.string_attr("equation", ""));
    std::string eq;
    for (char c : eq0)
        if (c != ' ') eq += c;
    EinsumParams p;
    // -1 marks a letter that no operand has used yet.
    p.letter_size.assign(52, -1);
    const auto arrow = eq.find("->");
    // Without an arrow find returns npos, and substr then takes the whole equation.
    const std::string lhs = eq.substr(0, arrow);
    std::size_t start = 0;
    while (true) {
        const auto comma = lhs.find(',', start);
        p.in_terms.push_back(
            lhs.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        // The last term has no comma after it, so it is stored before the loop ends.
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (eq.find('.') != std::string::npos)
        return std::unexpected(node_error(n, "ellipsis in the equation is not supported"));
    if (p.in_terms.size() != in.size() || in.empty() || in.size() > 2)
        return std::unexpected(
            node_error(n, fmt::format("equation {} does not fit {} operands", quoted_name(eq0), in.size())));
    std::vector<int> count(52, 0);
    for (std::size_t t = 0; t < in.size(); ++t) {
        const std::string& term = p.in_terms[t];
        const Shape& s = *in[t];
        if (term.size() != s.size())
            return std::unexpected(node_error(
                n, fmt::format("term {} does not fit operand {}", quoted_name(term), shape_text(s))));
        for (std::size_t k = 0; k < term.size(); ++k) {
            const int li = letter_index(term[k]);
            if (li < 0)
                return std::unexpected(
                    node_error(n, fmt::format("equation {} is malformed", quoted_name(eq0))));
            for (std::size_t j = 0; j < k; ++j)
                if (term[j] == term[k])
                    return std::unexpected(
                        node_error(n, "a letter repeated within one term is not supported"));
            // Sizes must match exactly; a size of 1 is not stretched.
            if (p.letter_size[li] >= 0 && p.letter_size[li] != s[k])
                return std::unexpected(node_error(
                    n, fmt::format("letter {} has sizes {} and {}",
                                   quoted_name(std::string_view(&term[k], 1)), p.letter_size[li], s[k])));
            p.letter_size[li] = s[k];
            // Repeats within a term were refused above, so this counts the terms that use the
            // letter.
            ++count[li];
        }
    }
    if (arrow == std::string::npos) {
        // With no arrow the output takes the letters found in exactly one term, in the order of
        // letter_index: "ij,jk" gives "ik".
        for (int li = 0; li < 52; ++li)
            if (count[li] == 1) p.out_term += li < 26 ? char('a' + li) : char('A' + li - 26);
    } else {
        p.out_term = eq.substr(arrow + 2);
    }
    for (std::size_t k = 0; k < p.out_term.size(); ++k) {
        const int li = letter_index(p.out_term[k]);
        // An output letter needs a size, so it must occur in some operand.
        if (li < 0 || p.letter_size[li] < 0)
            return std::unexpected(node_error(n, fmt::format("equation {} is malformed", quoted_name(eq0))));
        for (std::size_t j = 0; j < k; ++j)
            if (p.out_term[j] == p.out_term[k])
                return std::unexpected(
                    node_error(n, fmt::format("equation {} is malformed", quoted_name(eq0))));
        p.out_shape.push_back(p.letter_size[li]);
    }
    return p;
}

// Axes may come as an attribute or as a constant input, and the attribute wins when both exist.
Result<ReduceParams> reduce_params(const Node& n, const Shape& x, const Tensor* axes_input) {
    ReduceParams p;
    VLMX_TRY_ASSIGN(keep, n.int_attr("keepdims", 1));
    p.keepdims = keep != 0;
    std::vector<std::int64_t> axes;
    VLMX_TRY_ASSIGN(attr_axes, n.ints_attr("axes"));
    if (attr_axes)
        axes = *attr_axes;
    else if (axes_input)
        axes = axes_input->i;
    const auto rank = static_cast<std::int64_t>(x.size());
    // No axes at all means reducing over every axis, so the flags then start as true.
    p.reduced.assign(x.size(), axes.empty());
    for (auto a : axes) {
        if (a < -rank || a >= rank)
            return std::unexpected(node_error(n, fmt::format("axis {} is outside rank {}", a, rank)));
        // Negative axes count from the end, -1 in rank 4 being axis 3. Naming an axis twice only
        // sets its flag again.
        p.reduced[static_cast<std::size_t>(a < 0 ? a + rank : a)] = true;
    }
    for (std::size_t k = 0; k < x.size(); ++k) {
        // Reducing axis 1 of {2, 3, 4} gives {2, 1, 4} with keepdims and {2, 4} without; reducing
        // every axis without it leaves an empty shape, a scalar.
        if (!p.reduced[k])
            p.out_shape.push_back(x[k]);
        else if (p.keepdims)
            p.out_shape.push_back(1);
    }
    return p;
}

}  // namespace onnx_stream::detail
