// Two-operand Einsum as a batched matrix product: every letter is a batch
// letter (both operands and the output), a row letter (first operand and
// output), a column letter (second operand and output) or a summed letter
// (both operands only). Operands whose letters already lie in that order
// are read in place with strides; others are first copied into order.
#include <fmt/format.h>

#include <cstring>

#include "kernels.hpp"
#include "steps.hpp"

namespace onnx_stream::detail {

// Built by plan_einsum and read by the step. A, B and the output each have two states: an empty
// map, where the strides below describe the tensor's own memory, or a filled map, where those
// strides stay 0 and run() uses the strides of a packed copy instead.
struct EinsumPlan {
    // Products of the letter sizes in the batch, row, column and summed groups. A group without
    // letters counts as 1, so an outer product, which has no summed letter, still runs as a
    // product of depth 1.
    std::size_t bsz = 1, msz = 1, nsz = 1, ksz = 1;
    // In-place strides (in elements) when the map is empty.
    std::size_t a_bstride = 0, lda = 0, b_bstride = 0, ldb = 0, c_bstride = 0, ldc = 0;
    // Gather direction: position k of the packed copy is read from operand[map[k]].
    std::vector<std::uint32_t> a_map, b_map;  // canonical index -> operand index
    // Indexed by output position, the reverse of what canonical_map returns, so plan_einsum has to
    // invert that map.
    std::vector<std::uint32_t> c_map;         // output index -> canonical index
    std::size_t out_size = 0;
};

namespace {

enum Role { kBatch, kRow, kCol, kSum };

struct TermLayout {
    std::string term;
    std::vector<std::int64_t> sizes;
};

// Where the letters of `group` sit in `term`: contiguous and in order gives
// the stride of the group's flattened index; otherwise -1.
std::int64_t group_stride(const std::string& term, const std::string& group,
                          const std::vector<std::int64_t>& letter_size) {
    // An empty group has a single index, 0, so its stride does not matter for addressing. The
    // planner still replaces it where it is used as a row stride.
    if (group.empty()) return 0;
    // A substring match demands adjacent letters in the same order: "ij" is found in "bijk" but
    // not in "bjik" or "ibj".
    const auto pos = term.find(group);
    if (pos == std::string::npos) return -1;
    std::int64_t stride = 1;
    // The stride is the product of the sizes to the right of the group. In "bik" with i = 4 and k
    // = 8, group "b" gets 32, "i" gets 8 and "k" gets 1.
    for (std::size_t k = pos + group.size(); k < term.size(); ++k)
        stride *= letter_size[static_cast<std::size_t>(letter_index(term[k]))];
    return stride;
}

// Map from the canonical index over (g0, g1, g2) letter groups to the flat
// index of `term`.
std::vector<std::uint32_t> canonical_map(const std::string& term, const std::vector<std::string>& groups,
                                         const std::vector<std::int64_t>& letter_size) {
    // The groups joined together give the loop order, and each of their letters must occur in
    // `term`. Example: term "ij" with sizes 2 and 3, visited in order "ji", gives the map 0, 3, 1,
    // 4, 2, 5.
    std::string order;
    for (const auto& g : groups) order += g;
    std::vector<std::int64_t> term_stride(52, 0);
    std::int64_t s = 1;
    // Row-major strides of the operand as stored, built from its last letter backwards.
    for (std::size_t k = term.size(); k-- > 0;) {
        term_stride[static_cast<std::size_t>(letter_index(term[k]))] = s;
        s *= letter_size[static_cast<std::size_t>(letter_index(term[k]))];
    }
    std::int64_t total = 1;
    for (char c : order) total *= letter_size[static_cast<std::size_t>(letter_index(c))];
    std::vector<std::uint32_t> map(static_cast<std::size_t>(total));
    std::vector<std::int64_t> idx(order.size(), 0);
    for (std::int64_t flat = 0; flat < total; ++flat) {
        std::int64_t off = 0;
        for (std::size_t k = 0; k < order.size(); ++k)
            off += idx[k] * term_stride[static_cast<std::size_t>(letter_index(order[k]))];
        map[static_cast<std::size_t>(flat)] = static_cast<std::uint32_t>(off);
        // Odometer step: the last letter of `order` runs fastest, and a letter that reaches its
        // size resets to 0 and carries to the one before it.
        for (std::size_t k = order.size(); k-- > 0;) {
            if (++idx[k] < letter_size[static_cast<std::size_t>(letter_index(order[k]))]) break;
            idx[k] = 0;
        }
    }
    return map;
}

struct Einsum final : Step {
    std::shared_ptr<EinsumPlan> plan;
    Ref a, b;
    std::vector<float> b_const;  // B already in canonical order
    // Offsets in floats from the start of the buffer that run() receives.
    std::size_t dst, scratch;
    void run(float* buf) const override {
        const EinsumPlan& p = *plan;
        const float* A = a.get(buf);
        const float* B = b_const.empty() ? b.get(buf) : b_const.data();
        // Moves forward past each packed operand, so the A copy, the B copy and the unpermuted
        // result lie one after another. einsum_scratch_floats has to reserve for the same
        // sequence.
        float* tmp = buf + scratch;
        std::size_t lda = p.lda, ab = p.a_bstride, ldb = p.ldb, bb = p.b_bstride, ldc = p.ldc,
                    cb = p.c_bstride;
        // Packed A is [batch][rows][sums] without gaps, so a row is ksz long and a batch msz *
        // ksz. The planned strides are 0 in this case and must be replaced.
        if (!p.a_map.empty()) {
            for (std::size_t k = 0; k < p.a_map.size(); ++k) tmp[k] = A[p.a_map[k]];
            A = tmp;
            tmp += p.a_map.size();
            lda = p.ksz;
            ab = p.msz * p.ksz;
        }
        if (b_const.empty() && !p.b_map.empty()) {
            for (std::size_t k = 0; k < p.b_map.size(); ++k) tmp[k] = B[p.b_map[k]];
            B = tmp;
            tmp += p.b_map.size();
            ldb = p.nsz;
            bb = p.ksz * p.nsz;
        } else if (!b_const.empty() && !p.b_map.empty()) {
            // B was reordered when the step was made, so just its strides change here and no
            // scratch is used for it.
            ldb = p.nsz;
            bb = p.ksz * p.nsz;
        }
        float* C = buf + dst;
        // The product cannot be written in output order, so it goes to scratch first and is
        // permuted after the last batch.
        if (!p.c_map.empty()) {
            C = tmp;
            ldc = p.nsz;
            cb = p.msz * p.nsz;
        }
        // One matrix product per batch index. Without batch letters bsz is 1 and the batch strides
        // of 0 are harmless.
        for (std::size_t g = 0; g < p.bsz; ++g)
            kernels::best().gemm(A + g * ab, lda, B + g * bb, ldb, C + g * cb, ldc, p.msz, p.nsz, p.ksz,
                                 false);
        if (!p.c_map.empty()) {
            float* out = buf + dst;
            for (std::size_t k = 0; k < p.c_map.size(); ++k) out[k] = C[p.c_map[k]];
        }
    }
};

}  // namespace

// Sorts the letters into the four groups, then decides separately for A, B and the output whether
// gemm can address it with strides or needs an index map. Letter sizes and the output shape come
// ready in `p`.
Result<std::shared_ptr<EinsumPlan>> plan_einsum(const Node& n, const EinsumParams& p,
                                                const std::vector<const Shape*>& in) {
    if (in.size() != 2) return std::unexpected(Error(fmt::format("{}: expected two operands", n.label())));
    const std::string& ta = p.in_terms[0];
    const std::string& tb = p.in_terms[1];
    const std::string& to = p.out_term;
    std::string batch, rows, cols, sums;
    // Batch, row and column letters keep the order they have in the output, which favours writing
    // the result in place.
    for (char c : to) {
        const bool in_a = ta.find(c) != std::string::npos, in_b = tb.find(c) != std::string::npos;
        if (in_a && in_b)
            batch += c;
        else if (in_a)
            rows += c;
        else
            cols += c;
    }
    // Summed letters take their order from A, so B has to hold them in that same order to be read
    // in place. A letter found in A alone would need a reduction before the product and is
    // refused.
    for (char c : ta) {
        if (to.find(c) != std::string::npos) continue;
        if (tb.find(c) == std::string::npos)
            return std::unexpected(
                Error(fmt::format("{}: summing a letter of only one operand is not supported", n.label())));
        sums += c;
    }
    for (char c : tb)
        if (to.find(c) == std::string::npos && ta.find(c) == std::string::npos)
            return std::unexpected(
                Error(fmt::format("{}: summing a letter of only one operand is not supported", n.label())));
    auto size_of = [&](const std::string& g) {
        std::size_t s = 1;
        for (char c : g)
            s *= static_cast<std::size_t>(p.letter_size[static_cast<std::size_t>(letter_index(c))]);
        return s;
    };
    auto plan = std::make_shared<EinsumPlan>();
    plan->bsz = size_of(batch);
    plan->msz = size_of(rows);
    plan->nsz = size_of(cols);
    plan->ksz = size_of(sums);
    plan->out_size = static_cast<std::size_t>(numel(p.out_shape));
    const auto& ls = p.letter_size;

    // A as [batch][rows][sums] with sums innermost.
    const std::int64_t a_b = group_stride(ta, batch, ls), a_m = group_stride(ta, rows, ls),
                       a_k = group_stride(ta, sums, ls);
    // The summed index must have stride 1, because gemm is given a row stride but no element
    // stride. Batch and row strides are free: "ibk" with i = 4, b = 2, k = 8 is read in place with
    // a_bstride 8 and lda 16, while "bki" needs a map.
    if (a_b >= 0 && a_m >= 0 && (sums.empty() || a_k == 1)) {
        plan->a_bstride = static_cast<std::size_t>(a_b);
        // Without row letters the group stride is 0, so the single row gets its own length as
        // stride.
        plan->lda = rows.empty() ? plan->ksz : static_cast<std::size_t>(a_m);
    } else {
        plan->a_map = canonical_map(ta, {batch, rows, sums}, ls);
    }
    const std::int64_t b_b = group_stride(tb, batch, ls), b_k = group_stride(tb, sums, ls),
                       b_n = group_stride(tb, cols, ls);
    // The same test for B as [batch][sums][cols], where the columns must be innermost.
    if (b_b >= 0 && b_k >= 0 && (cols.empty() || b_n == 1)) {
        plan->b_bstride = static_cast<std::size_t>(b_b);
        plan->ldb = sums.empty() ? plan->nsz : static_cast<std::size_t>(b_k);
    } else {
        plan->b_map = canonical_map(tb, {batch, sums, cols}, ls);
    }
    const std::int64_t c_b = group_stride(to, batch, ls), c_m = group_stride(to, rows, ls),
                       c_n = group_stride(to, cols, ls);
    if (c_b >= 0 && c_m >= 0 && (cols.empty() || c_n == 1)) {
        plan->c_bstride = static_cast<std::size_t>(c_b);
        plan->ldc = rows.empty() ? plan->nsz : static_cast<std::size_t>(c_m);
    } else {
        // out index -> canonical index: invert the canonical map of the output.
        const auto fwd = canonical_map(to, {batch, rows, cols}, ls);
        plan->c_map.assign(fwd.size(), 0);
        for (std::size_t k = 0; k < fwd.size(); ++k) plan->c_map[fwd[k]] = static_cast<std::uint32_t>(k);
    }
    (void)in;
    return plan;
}

// Upper bound of what run() takes from scratch. The share of B is counted even when B is constant
// and was reordered in advance.
std::size_t einsum_scratch_floats(const EinsumPlan& p) {
    std::size_t s = p.a_map.size() + p.b_map.size();
    if (!p.c_map.empty()) s += p.bsz * p.msz * p.nsz;
    return s;
}

// Expects A and B in `in`, in that order, and a scratch area of einsum_scratch_floats(plan)
// floats.
std::unique_ptr<Step> make_einsum(std::shared_ptr<EinsumPlan> plan, std::vector<Ref> in, std::size_t dst,
                                  std::size_t scratch) {
    auto s = std::make_unique<Einsum>();
    s->plan = std::move(plan);
    s->a = in[0];
    s->b = in[1];
    s->dst = dst;
    s->scratch = scratch;
    // A constant B that needs reordering is permuted once here instead of on each run. With an
    // empty b_map, b_const stays empty and run() reads B through its Ref.
    if (in[1].constant) {
        const EinsumPlan& p = *s->plan;
        const std::size_t count = p.b_map.empty() ? 0 : p.b_map.size();
        if (count) {
            s->b_const.resize(count);
            for (std::size_t k = 0; k < count; ++k) s->b_const[k] = in[1].constant[p.b_map[k]];
        }
    }
    return s;
}

}  // namespace onnx_stream::detail
