/*
 * Turns the operations of a planned graph into Step objects that work directly on the run buffer.
 * The make_ functions run at plan time: they copy shapes, index maps and weights into a step, so
 * that run() only resolves its Refs against buf, computes, and writes at fixed float offsets.
 * Steps share no members and pass data on through the buffer alone, so a step must come after
 * those that produce its inputs. Scratch areas are rewritten on each use, while History and Gru
 * also keep values in the buffer that their next run reads back. The numeric steps hand their
 * heavy loops to the kernel table returned by K().
 */
#include "steps.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "kernels.hpp"

namespace onnx_stream::detail {
namespace {

const kernels::Table& K() { return kernels::best(); }

struct Copy final : Step {
    Ref src;
    std::size_t dst, n;
    // memmove lets the source and destination ranges overlap. Offsets and n count floats, hence
    // the scaling to bytes here.
    void run(float* buf) const override { std::memmove(buf + dst, src.get(buf), n * sizeof(float)); }
};

// Copies single values picked by a precomputed index list, so any rearrangement comes down to one
// flat loop. An empty `which` means that all values come from srcs[0]. Output k is written before
// index k + 1 is read, so dst must not overlap a source value that a later k still needs.
struct Gather final : Step {
    std::vector<Ref> srcs;
    std::vector<std::uint32_t> idx;
    std::vector<std::uint8_t> which;
    float fill;
    std::size_t dst;
    void run(float* buf) const override {
        float* out = buf + dst;
        if (which.empty()) {
            const float* s = srcs[0].get(buf);
            for (std::size_t k = 0; k < idx.size(); ++k) out[k] = idx[k] == kFill ? fill : s[idx[k]];
            return;
        }
        // `which` holds bytes and can name at most 256 sources, which sets the size of this table;
        // srcs must not have more entries. Resolving each Ref once here keeps the
        // constant-or-offset test out of the loop over the values.
        const float* ptrs[256];
        for (std::size_t k = 0; k < srcs.size(); ++k) ptrs[k] = srcs[k].get(buf);
        for (std::size_t k = 0; k < idx.size(); ++k) out[k] = ptrs[which[k]][idx[k]];
    }
};

// Keeps a sliding window in the run buffer, so `window` must lie where its contents survive until
// the next run. With frames = 3 and inner = 2 a block is 6 floats: floats 2..5 move to 0..3, and
// the new frame fills 4..5. frames must be at least 1, or block - inner would wrap around.
struct History final : Step {
    Ref src;
    std::size_t window, outer, frames, inner;
    std::vector<std::uint32_t> frame_map;
    float fill;
    void run(float* buf) const override {
        const float* x = src.get(buf);
        float* w = buf + window;
        const std::size_t block = frames * inner;
        for (std::size_t o = 0; o < outer; ++o) {
            float* b = w + o * block;
            // The two ranges overlap as soon as frames exceeds 2, so this must be a memmove. The
            // input is read only after this shift, so it must not lie inside the window.
            std::memmove(b, b + inner, (block - inner) * sizeof(float));
            float* last = b + block - inner;
            const std::uint32_t* m = frame_map.data() + o * inner;
            for (std::size_t q = 0; q < inner; ++q) last[q] = m[q] == kFill ? fill : x[m[q]];
        }
    }
};

struct UnaryStep final : Step {
    Unary op;
    Ref src;
    std::size_t dst, n;
    void run(float* buf) const override {
        const float* x = src.get(buf);
        float* y = buf + dst;
        // The sigmoid and tanh kernels work in place, so the input is first brought to dst and
        // then transformed there. When source and destination are the same place, the copy is
        // skipped and the step overwrites its input.
        if (x != y) std::memmove(y, x, n * sizeof(float));
        switch (op) {
            case Unary::Relu:
                // The comparison is false for NaN, so a NaN input gives 0 here.
                for (std::size_t k = 0; k < n; ++k) y[k] = y[k] > 0.f ? y[k] : 0.f;
                break;
            case Unary::Sigmoid:
                K().sigmoid(y, n);
                break;
            case Unary::Tanh:
                K().tanh(y, n);
                break;
        }
    }
};

// Elementwise add or multiply with three quick paths (equal sizes, scalar on the right, scalar on
// the left) before the general mapped loop. The paths are chosen by element count alone: a side
// with as many elements as the output needs no map.
struct Binary final : Step {
    bool mul;
    Ref a, b;
    std::size_t dst, n, a_size, b_size;
    std::vector<std::uint32_t> a_map, b_map;
    void run(float* buf) const override {
        const float* x = a.get(buf);
        const float* y = b.get(buf);
        float* out = buf + dst;
        const bool a_full = a_size == n, b_full = b_size == n;
        if (a_full && b_full) {
            if (mul)
                for (std::size_t k = 0; k < n; ++k) out[k] = x[k] * y[k];
            else
                for (std::size_t k = 0; k < n; ++k) out[k] = x[k] + y[k];
            return;
        }
        if (a_full && b_size == 1) {
            // The scalar is read once before the loop, so writing the output cannot change it
            // halfway, even if dst covers its place.
            const float v = y[0];
            if (mul)
                for (std::size_t k = 0; k < n; ++k) out[k] = x[k] * v;
            else
                for (std::size_t k = 0; k < n; ++k) out[k] = x[k] + v;
            return;
        }
        if (b_full && a_size == 1) {
            const float v = x[0];
            if (mul)
                for (std::size_t k = 0; k < n; ++k) out[k] = v * y[k];
            else
                for (std::size_t k = 0; k < n; ++k) out[k] = v + y[k];
            return;
        }
        // This loop handles sides that are broadcast along some axes only. For a of shape 2x1 and
        // b of shape 1x3, n is 6, a_map is 0,0,0,1,1,1 and b_map is 0,1,2,0,1,2. A side without a
        // map is read at k itself, so it must hold n values.
        for (std::size_t k = 0; k < n; ++k) {
            const float u = x[a_map.empty() ? k : a_map[k]];
            const float v = y[b_map.empty() ? k : b_map[k]];
            out[k] = mul ? u * v : u + v;
        }
    }
};

// Convolution done in one of three ways. Depthwise filters sum straight into the output; otherwise
// each group is one matrix product of its weights (cout_g x kk) with a column matrix (kk x P),
// where P is the number of output positions. That matrix is built in the scratch at `cols`, or is
// the input itself when `direct` is set. The output is written before all input has been read, so
// x and dst must not overlap.
struct Conv final : Step {
    ConvParams p;
    std::vector<float> w;     // c_out x (c_in/group * kh * kw)
    std::vector<float> bias;  // empty: none
    Ref x;
    std::size_t dst, cols;
    bool direct;             // 1x1, stride 1, no padding: the input is its own column matrix
    bool depthwise = false;  // one input and one output channel per group
    // Per kernel column j: the output columns [ow_lo, ow_hi) whose input
    // column lies inside the row (the rest read padding).
    std::vector<std::int64_t> ow_lo, ow_hi;

    // Output column o reads input column o * sw - pl + j * dw, and the range keeps those o for
    // which this lies in [0, w). With w = 5, kw = 3, sw = 2, pl = 1, dw = 1 and ow = 3, tap j = 0
    // reads columns -1, 1, 3 and gets [1, 3), while j = 2 reads 1, 3, 5 and gets [0, 2). If
    // nothing fits, lo equals hi. It appends to the vectors, so call it once, after p is set.
    void plan_ranges() {
        for (std::int64_t j = 0; j < p.kw; ++j) {
            std::int64_t lo = 0, hi = p.ow;
            while (lo < p.ow && lo * p.sw - p.pl + j * p.dw < 0) ++lo;
            while (hi > lo && (hi - 1) * p.sw - p.pl + j * p.dw >= p.w) --hi;
            ow_lo.push_back(lo);
            ow_hi.push_back(hi);
        }
    }

    static constexpr std::size_t kPhaseFloats = 1024;

    // Each channel filtered on its own: direct sums, no column matrix.
    void run_depthwise(const float* in, float* out) const {
        const std::size_t hw = static_cast<std::size_t>(p.h * p.w), P = static_cast<std::size_t>(p.oh * p.ow);
        const std::size_t kk = static_cast<std::size_t>(p.kh * p.kw);
        for (std::int64_t n = 0; n < p.n; ++n)
            for (std::int64_t c = 0; c < p.c_out; ++c) {
                const float* xc = in + static_cast<std::size_t>(n * p.c_in + c) * hw;
                float* o = out + static_cast<std::size_t>(n * p.c_out + c) * P;
                const float* wk = w.data() + static_cast<std::size_t>(c) * kk;
                const float bv = bias.empty() ? 0.f : bias[static_cast<std::size_t>(c)];
                // The output starts as the bias and every tap adds to it, so this fill is also
                // what clears values left in the buffer by earlier steps.
                for (std::size_t k = 0; k < P; ++k) o[k] = bv;
                for (std::int64_t oh = 0; oh < p.oh; ++oh) {
                    float* orow = o + oh * p.ow;
                    for (std::int64_t i = 0; i < p.kh; ++i) {
                        const std::int64_t ih = oh * p.sh - p.pt + i * p.dh;
                        // A kernel row that falls in the padding would only add zeros, so it is
                        // skipped.
                        if (ih < 0 || ih >= p.h) continue;
                        const float* xr = xc + ih * p.w;
                        // A strided row is first split into its stride phases, so
                        // that every tap below reads contiguous values.
                        float phases[kPhaseFloats];
                        const bool split = p.sw > 1 && p.w <= static_cast<std::int64_t>(kPhaseFloats);
                        // Phase q holds the input columns q, q + sw, q + 2 * sw and so on, with
                        // plen slots set aside for each phase. With w = 5 and sw = 2, plen is 3:
                        // slots 0..2 hold columns 0, 2, 4, and slots 3..4 hold columns 1, 3.
                        const std::int64_t plen = (p.w + p.sw - 1) / p.sw;
                        if (split)
                            for (std::int64_t q = 0; q < p.sw; ++q)
                                for (std::int64_t mm = 0; mm * p.sw + q < p.w; ++mm)
                                    phases[q * plen + mm] = xr[mm * p.sw + q];
                        for (std::int64_t j = 0; j < p.kw; ++j) {
                            const float wv = wk[i * p.kw + j];
                            const std::int64_t shift = j * p.dw - p.pl;
                            const std::int64_t lo = ow_lo[static_cast<std::size_t>(j)],
                                               hi = ow_hi[static_cast<std::size_t>(j)];
                            if (split) {
                                // Splits shift into d * sw + q with q in [0, sw), so that input
                                // column ow * sw + shift is entry ow + d of phase q. The %
                                // operator keeps the sign of shift, hence the added sw. For sw = 2
                                // and shift = -1, q is 1 and d is -1, so output 1 reads entry 0 of
                                // phase 1, which is column 1. Starting at lo keeps ow + d from
                                // going below 0.
                                const std::int64_t q = ((shift % p.sw) + p.sw) % p.sw;
                                const std::int64_t d = (shift - q) / p.sw;
                                const float* ph = phases + q * plen + d;
                                for (std::int64_t ow = lo; ow < hi; ++ow) orow[ow] += wv * ph[ow];
                            } else {
                                for (std::int64_t ow = lo; ow < hi; ++ow)
                                    orow[ow] += wv * xr[ow * p.sw + shift];
                            }
                        }
                    }
                }
            }
    }

    void run(float* buf) const override {
        const float* in = x.get(buf);
        float* out = buf + dst;
        const std::size_t cin_g = static_cast<std::size_t>(p.c_in / p.group);
        const std::size_t cout_g = static_cast<std::size_t>(p.c_out / p.group);
        const std::size_t kk = cin_g * static_cast<std::size_t>(p.kh * p.kw);
        const std::size_t hw_in = static_cast<std::size_t>(p.h * p.w);
        const std::size_t P = static_cast<std::size_t>(p.oh * p.ow);
        float* col = buf + cols;
        // This must return before `cols` is used, because conv_cols_floats reserves no scratch for
        // the depthwise case.
        if (depthwise) {
            run_depthwise(in, out);
            return;
        }
        for (std::int64_t n = 0; n < p.n; ++n) {
            for (std::int64_t g = 0; g < p.group; ++g) {
                const float* xg =
                    in + (static_cast<std::size_t>(n * p.c_in) + static_cast<std::size_t>(g) * cin_g) * hw_in;
                // For a direct convolution kk equals cin_g and the output has the input's height
                // and width, so the group's channels already form the kk x P matrix.
                const float* bmat = xg;
                if (!direct) {
                    for (std::size_t ci = 0; ci < cin_g; ++ci)
                        for (std::int64_t i = 0; i < p.kh; ++i)
                            for (std::int64_t j = 0; j < p.kw; ++j) {
                                // Each row belongs to one weight (ci, i, j), in the order in which
                                // w stores them, and holds the input value that this weight meets
                                // at each output position. With kh = 1 and kw = 3, the weight ci =
                                // 1, j = 2 has row 5.
                                float* row =
                                    col +
                                    ((ci * static_cast<std::size_t>(p.kh) + static_cast<std::size_t>(i)) *
                                         static_cast<std::size_t>(p.kw) +
                                     static_cast<std::size_t>(j)) *
                                        P;
                                const float* xc = xg + ci * hw_in;
                                for (std::int64_t oh = 0; oh < p.oh; ++oh) {
                                    const std::int64_t ih = oh * p.sh - p.pt + i * p.dh;
                                    float* r = row + static_cast<std::size_t>(oh * p.ow);
                                    if (ih < 0 || ih >= p.h) {
                                        // Padding must be written out as zeros, because the
                                        // scratch still holds the previous group's columns or
                                        // another step's data.
                                        for (std::int64_t ow = 0; ow < p.ow; ++ow) r[ow] = 0.f;
                                        continue;
                                    }
                                    const float* xr = xc + static_cast<std::size_t>(ih * p.w);
                                    const std::int64_t lo = ow_lo[static_cast<std::size_t>(j)];
                                    const std::int64_t hi = ow_hi[static_cast<std::size_t>(j)];
                                    const std::int64_t shift = j * p.dw - p.pl;
                                    for (std::int64_t ow = 0; ow < lo; ++ow) r[ow] = 0.f;
                                    if (p.sw == 1) {
                                        // With stride 1 the input columns are consecutive, so the
                                        // whole run is copied at once. For pl = 1 and j = 0, shift
                                        // is -1 and lo is 1 (if the row has that many outputs), so
                                        // the copy starts at input column 0.
                                        std::memcpy(
                                            r + lo, xr + lo + shift,
                                            static_cast<std::size_t>(std::max<std::int64_t>(hi - lo, 0)) *
                                                sizeof(float));
                                    } else {
                                        for (std::int64_t ow = lo; ow < hi; ++ow)
                                            r[ow] = xr[ow * p.sw + shift];
                                    }
                                    for (std::int64_t ow = std::max(hi, lo); ow < p.ow; ++ow) r[ow] = 0.f;
                                }
                            }
                    bmat = col;
                }
                float* og =
                    out + (static_cast<std::size_t>(n * p.c_out) + static_cast<std::size_t>(g) * cout_g) * P;
                // With a bias the output is preset to it and gemm is told to accumulate. Without
                // one the output is not initialized here, so gemm must overwrite it; the preset
                // and the flag have to change together.
                const bool acc = !bias.empty();
                if (acc)
                    for (std::size_t co = 0; co < cout_g; ++co) {
                        const float bv = bias[static_cast<std::size_t>(g) * cout_g + co];
                        for (std::size_t k = 0; k < P; ++k) og[co * P + k] = bv;
                    }
                K().gemm(w.data() + static_cast<std::size_t>(g) * cout_g * kk, kk, bmat, P, og, P, cout_g, P,
                         kk, acc);
            }
        }
    }
};

// Transposed convolution by scattering: each input value, scaled by the kernel, is added to all
// the output positions it reaches. Neighbouring inputs can hit the same output: with sw = 2, pl =
// 1 and dw = 1, column 0 with tap 2 and column 1 with tap 0 both land on output column 1. Targets
// outside the output are dropped, which is how the padding crops the result.
struct ConvT final : Step {
    ConvParams p;
    std::vector<float> w;  // c_in x (c_out/group) x kh x kw
    std::vector<float> bias;
    Ref x;
    std::size_t dst;
    void run(float* buf) const override {
        const float* in = x.get(buf);
        float* out = buf + dst;
        const std::int64_t cin_g = p.c_in / p.group, cout_g = p.c_out / p.group;
        const std::size_t P = static_cast<std::size_t>(p.oh * p.ow);
        for (std::int64_t n = 0; n < p.n; ++n)
            for (std::int64_t co = 0; co < p.c_out; ++co) {
                float* o = out + static_cast<std::size_t>(n * p.c_out + co) * P;
                const float bv = bias.empty() ? 0.f : bias[static_cast<std::size_t>(co)];
                // All outputs get their bias before any scattering begins, since the loops below
                // only add. The input is read afterwards, so it must not overlap dst.
                for (std::size_t k = 0; k < P; ++k) o[k] = bv;
            }
        for (std::int64_t n = 0; n < p.n; ++n)
            for (std::int64_t g = 0; g < p.group; ++g)
                for (std::int64_t cig = 0; cig < cin_g; ++cig) {
                    const std::int64_t ci = g * cin_g + cig;
                    const float* xc = in + static_cast<std::size_t>((n * p.c_in + ci) * p.h * p.w);
                    for (std::int64_t cog = 0; cog < cout_g; ++cog) {
                        const std::int64_t co = g * cout_g + cog;
                        float* o = out + static_cast<std::size_t>(n * p.c_out + co) * P;
                        const float* wk =
                            w.data() + static_cast<std::size_t>((ci * cout_g + cog) * p.kh * p.kw);
                        for (std::int64_t ih = 0; ih < p.h; ++ih)
                            for (std::int64_t i = 0; i < p.kh; ++i) {
                                const std::int64_t oh = ih * p.sh - p.pt + i * p.dh;
                                if (oh < 0 || oh >= p.oh) continue;
                                for (std::int64_t iw = 0; iw < p.w; ++iw) {
                                    const float v = xc[ih * p.w + iw];
                                    for (std::int64_t j = 0; j < p.kw; ++j) {
                                        const std::int64_t ow = iw * p.sw - p.pl + j * p.dw;
                                        if (ow < 0 || ow >= p.ow) continue;
                                        o[oh * p.ow + ow] += v * wk[i * p.kw + j];
                                    }
                                }
                            }
                    }
                }
    }
};

// Batched matrix product C = A * B, with m x k and k x n matrices stored row by row.
struct MatMul final : Step {
    MatMulParams p;
    Ref a, b;
    std::vector<float> bt;  // B transposed (n x k) when B is a constant matrix with few columns
    std::size_t dst;
    void run(float* buf) const override {
        const float* A = a.get(buf);
        const float* B = b.get(buf);
        float* C = buf + dst;
        const std::size_t m = static_cast<std::size_t>(p.m), n = static_cast<std::size_t>(p.n),
                          k = static_cast<std::size_t>(p.k);
        const std::size_t batches = static_cast<std::size_t>(numel(p.batch));
        const std::size_t rank = p.batch.size();
        for (std::size_t bi = 0; bi < batches; ++bi) {
            // Splits the batch number into one coordinate per batch axis, last axis first. For
            // batch {2, 3} and bi = 4 the coordinates are 1 and 1. The strides count whole
            // matrices rather than floats, and a stride of 0 reuses the same matrix along that
            // axis.
            std::size_t rem = bi, ia = 0, ib = 0;
            for (std::size_t d = rank; d-- > 0;) {
                const std::size_t dim = static_cast<std::size_t>(p.batch[d]);
                const std::size_t c = rem % dim;
                rem /= dim;
                ia += c * static_cast<std::size_t>(p.a_batch_stride[d]);
                ib += c * static_cast<std::size_t>(p.b_batch_stride[d]);
            }
            const float* Ab = A + ia * m * k;
            float* Cb = C + bi * m * n;
            // The transposed copy exists only for a single batch, so ib plays no part here. Row r
            // of C is bt (n x k) times row r of A.
            if (!bt.empty()) {
                for (std::size_t r = 0; r < m; ++r) K().gemv(bt.data(), Ab + r * k, Cb + r * n, n, k);
            } else {
                K().gemm(Ab, k, B + ib * k * n, n, Cb, n, m, n, k, false);
            }
        }
    }
};

// Folds the input into out_size results; out_index names the result for each input value in turn.
// Summing a 2x3 input over its last axis uses out_size 2 and out_index 0,0,0,1,1,1. The results
// are reset before the input is read, so src and dst must not overlap.
struct Reduce final : Step {
    bool max;
    Ref src;
    std::size_t dst, out_size;
    std::vector<std::uint32_t> out_index;
    void run(float* buf) const override {
        const float* x = src.get(buf);
        float* y = buf + dst;
        // These are the neutral values of max and sum, and a result that receives no input keeps
        // them.
        const float init = max ? -std::numeric_limits<float>::infinity() : 0.f;
        for (std::size_t k = 0; k < out_size; ++k) y[k] = init;
        for (std::size_t k = 0; k < out_index.size(); ++k) {
            float& o = y[out_index[k]];
            // std::max keeps its first argument when the comparison fails, so a NaN input is
            // passed over by max, whereas it spreads through a sum.
            o = max ? std::max(o, x[k]) : o + x[k];
        }
    }
};

// Runs a GRU over p.seq time steps, updating the hidden state in place in the buffer at `h`, so
// each time step sees the state left by the one before. gx collects the gate sums and gh their
// recurrent parts, both in the order z, r, h; rh holds the state after the reset gate.
struct Gru final : Step {
    GruParams p;
    std::vector<float> w, r;    // 3H x input, 3H x H (gate order z, r, h)
    std::vector<float> wb, rb;  // 3H each
    std::vector<float> h0;      // batch x H, used when h_from_initial
    Ref x;
    std::size_t y, h, scratch;
    bool has_yh = false, h_from_initial = false;
    std::size_t yh = 0;
    void run(float* buf) const override {
        const std::size_t H = static_cast<std::size_t>(p.hidden), I = static_cast<std::size_t>(p.input);
        const std::size_t Bn = static_cast<std::size_t>(p.batch);
        float* hs = buf + h;
        // With h_from_initial every run starts from h0. Without it the state found in the buffer
        // is continued, which is what carries a stream from one run to the next.
        if (h_from_initial) std::memcpy(hs, h0.data(), Bn * H * sizeof(float));
        float* gx = buf + scratch;
        float* gh = gx + 3 * H;
        float* rh = gh + 3 * H;
        const float* X = x.get(buf);
        float* Y = buf + y;
        for (std::int64_t t = 0; t < p.seq; ++t)
            for (std::size_t bi = 0; bi < Bn; ++bi) {
                const float* xt = X + (static_cast<std::size_t>(t) * Bn + bi) * I;
                float* ht = hs + bi * H;
                K().gemv(w.data(), xt, gx, 3 * H, I);
                for (std::size_t k = 0; k < 3 * H; ++k) gx[k] += wb[k];
                // With linear_before_reset the reset gate scales the finished recurrent term, bias
                // included, so all 3H rows can be computed at once. Otherwise the h rows need the
                // state already scaled by r, so only the z and r rows are computed here.
                if (p.linear_before_reset) {
                    K().gemv(r.data(), ht, gh, 3 * H, H);
                    for (std::size_t k = 0; k < 3 * H; ++k) gh[k] += rb[k];
                } else {
                    K().gemv(r.data(), ht, gh, 2 * H, H);
                    for (std::size_t k = 0; k < 2 * H; ++k) gh[k] += rb[k];
                }
                for (std::size_t k = 0; k < 2 * H; ++k) gx[k] += gh[k];
                // Only the first 2H values pass through the sigmoid. The last H still hold the
                // plain input part of the candidate state, which gets its recurrent part below and
                // then goes through tanh.
                K().sigmoid(gx, 2 * H);  // z, r
                const float* z = gx;
                const float* rg = gx + H;
                float* nh = gx + 2 * H;
                if (p.linear_before_reset) {
                    for (std::size_t k = 0; k < H; ++k) nh[k] += rg[k] * gh[2 * H + k];
                } else {
                    // The scaled state goes to its own scratch, because the unscaled ht is still
                    // needed for the final blend.
                    for (std::size_t k = 0; k < H; ++k) rh[k] = rg[k] * ht[k];
                    // The h rows of r begin after the 2H rows for z and r, each H wide, hence the
                    // offset 2 * H * H.
                    K().gemv(r.data() + 2 * H * H, rh, gh + 2 * H, H, H);
                    for (std::size_t k = 0; k < H; ++k) nh[k] += gh[2 * H + k] + rb[2 * H + k];
                }
                K().tanh(nh, H);
                // z is the share of the old state that is kept: z = 1 leaves ht unchanged and z =
                // 0 replaces it with the candidate. Each element depends only on its own old
                // value, so the update can be done in place.
                for (std::size_t k = 0; k < H; ++k) ht[k] = (1.f - z[k]) * nh[k] + z[k] * ht[k];
                std::memcpy(Y + (static_cast<std::size_t>(t) * Bn + bi) * H, ht, H * sizeof(float));
            }
        // The state is copied after the last time step, so this output holds the final state of
        // each batch row.
        if (has_yh) std::memcpy(buf + yh, hs, Bn * H * sizeof(float));
    }
};

}  // namespace

std::unique_ptr<Step> make_copy(Ref src, std::size_t dst, std::size_t n) {
    auto s = std::make_unique<Copy>();
    s->src = src;
    s->dst = dst;
    s->n = n;
    return s;
}

std::unique_ptr<Step> make_gather(std::vector<Ref> srcs, std::vector<std::uint32_t> idx,
                                  std::vector<std::uint8_t> which, float fill, std::size_t dst) {
    auto s = std::make_unique<Gather>();
    s->srcs = std::move(srcs);
    s->idx = std::move(idx);
    s->which = std::move(which);
    s->fill = fill;
    s->dst = dst;
    return s;
}

std::unique_ptr<Step> make_history(Ref src, std::size_t window, std::size_t outer, std::size_t frames,
                                   std::size_t inner, std::vector<std::uint32_t> frame_map, float fill) {
    auto s = std::make_unique<History>();
    s->src = src;
    s->window = window;
    s->outer = outer;
    s->frames = frames;
    s->inner = inner;
    s->frame_map = std::move(frame_map);
    s->fill = fill;
    return s;
}

std::unique_ptr<Step> make_unary(Unary op, Ref src, std::size_t dst, std::size_t n) {
    auto s = std::make_unique<UnaryStep>();
    s->op = op;
    s->src = src;
    s->dst = dst;
    s->n = n;
    return s;
}

std::unique_ptr<Step> make_binary(bool mul, Ref a, Ref b, std::size_t dst, std::size_t n, std::size_t a_size,
                                  std::size_t b_size, std::vector<std::uint32_t> a_map,
                                  std::vector<std::uint32_t> b_map) {
    auto s = std::make_unique<Binary>();
    s->mul = mul;
    s->a = a;
    s->b = b;
    s->dst = dst;
    s->n = n;
    s->a_size = a_size;
    s->b_size = b_size;
    s->a_map = std::move(a_map);
    s->b_map = std::move(b_map);
    return s;
}

// Dilation need not be tested: a 1x1 kernel has only tap 0, so dh and dw are multiplied by 0.
static bool conv_direct(const ConvParams& p) {
    return p.kh == 1 && p.kw == 1 && p.sh == 1 && p.sw == 1 && p.pt == 0 && p.pl == 0 && p.pb == 0 &&
           p.pr == 0;
}

// The zero cases must match the choice of `direct` and `depthwise` in make_conv, since the matrix
// path writes this many floats at `cols`. For 64 input channels in one group, a 3x3 kernel and a
// 100x80 output, it is 64 * 9 * 8000 = 4608000 floats.
std::size_t conv_cols_floats(const ConvParams& p) {
    if (conv_direct(p) || (p.group == p.c_in && p.group == p.c_out)) return 0;
    // Sizes are bounded one by one, their product is not: saturate.
    const double n = double(p.c_in / p.group) * double(p.kh) * double(p.kw) * double(p.oh) * double(p.ow);
    // The product is formed in double so that it cannot wrap, and anything above 1e12 is reported
    // as 2^40, which is still larger than that limit.
    return n > 1e12 ? std::size_t{1} << 40 : static_cast<std::size_t>(n);
}

std::unique_ptr<Step> make_conv(const ConvParams& p, const Tensor& w, const Tensor* bias, Ref x,
                                std::size_t dst, std::size_t cols) {
    auto s = std::make_unique<Conv>();
    s->p = p;
    s->w = w.f;
    s->x = x;
    s->dst = dst;
    s->cols = cols;
    if (bias) s->bias = bias->f;
    s->direct = conv_direct(p);
    // A 1x1 kernel with one channel per group stays on the direct path, so the two flags are never
    // both set.
    s->depthwise = p.group == p.c_in && p.group == p.c_out && !s->direct;
    s->plan_ranges();
    return s;
}

std::unique_ptr<Step> make_conv_transpose(const ConvParams& p, const Tensor& w, const Tensor* bias, Ref x,
                                          std::size_t dst) {
    auto s = std::make_unique<ConvT>();
    s->p = p;
    s->w = w.f;
    s->x = x;
    s->dst = dst;
    if (bias) s->bias = bias->f;
    return s;
}

std::unique_ptr<Step> make_matmul(const MatMulParams& p, Ref a, Ref b, const Tensor* b_const,
                                  std::size_t dst) {
    auto s = std::make_unique<MatMul>();
    s->p = p;
    s->a = a;
    s->b = b;
    s->dst = dst;
    // The transposed copy needs values known at plan time and a single batch. For k = 2, n = 3 and
    // B = 1,2,3,4,5,6, bt becomes 1,4,2,5,3,6, so each column of B lies in one contiguous run. b
    // is still set above but its values are not used in that case.
    if (b_const && numel(p.batch) == 1 && p.n < 8) {
        const std::size_t k = static_cast<std::size_t>(p.k), n = static_cast<std::size_t>(p.n);
        s->bt.resize(k * n);
        for (std::size_t i = 0; i < k; ++i)
            for (std::size_t j = 0; j < n; ++j) s->bt[j * k + i] = b_const->f[i * n + j];
    }
    return s;
}

std::unique_ptr<Step> make_reduce(bool max, Ref src, std::size_t dst, std::size_t out_size,
                                  std::vector<std::uint32_t> out_index) {
    auto s = std::make_unique<Reduce>();
    s->max = max;
    s->src = src;
    s->dst = dst;
    s->out_size = out_size;
    s->out_index = std::move(out_index);
    return s;
}

// 3H for gx, 3H for gh and H for rh, as Gru::run lays them out; hidden = 64 needs 448 floats. A
// change to that layout must change this count as well.
std::size_t gru_scratch_floats(const GruParams& p) { return static_cast<std::size_t>(7 * p.hidden); }

std::unique_ptr<Step> make_gru(const GruParams& p, const Tensor& w, const Tensor& r, const Tensor* b, Ref x,
                               std::size_t y, const std::size_t* yh, std::size_t h, bool h_from_initial,
                               const Tensor* h0, std::size_t scratch) {
    auto s = std::make_unique<Gru>();
    const std::size_t H = static_cast<std::size_t>(p.hidden);
    s->p = p;
    s->w = w.f;
    s->r = r.f;
    s->x = x;
    s->y = y;
    s->h = h;
    s->scratch = scratch;
    s->wb.assign(3 * H, 0.f);
    s->rb.assign(3 * H, 0.f);
    // The bias tensor holds the 3H input biases followed by the 3H recurrent ones. The second copy
    // runs to the end of the tensor, so it must have exactly 6H values. Without a bias both stay
    // zero, and run() adds them all the same.
    if (b) {
        std::copy(b->f.begin(), b->f.begin() + static_cast<std::ptrdiff_t>(3 * H), s->wb.begin());
        std::copy(b->f.begin() + static_cast<std::ptrdiff_t>(3 * H), b->f.end(), s->rb.begin());
    }
    s->h_from_initial = h_from_initial;
    if (h_from_initial) {
        // A missing h0 means a zero start state. A given one replaces the whole vector and must
        // hold batch * H floats, because run() copies that many. When h_from_initial is false, h0
        // is ignored.
        s->h0.assign(static_cast<std::size_t>(p.batch) * H, 0.f);
        if (h0) s->h0 = h0->f;
    }
    if (yh) {
        s->has_yh = true;
        s->yh = *yh;
    }
    return s;
}

}  // namespace onnx_stream::detail
